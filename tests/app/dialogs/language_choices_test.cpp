/*
 * Checks where the language list of the engine dialog gets its rows and how rows are labelled,
 * sorted and found. languageSource puts each engine kind on one of three sources. staticLanguages
 * gives the rows shown before any request: the bundled Whisper table, a documented list chosen by
 * model, or a short starter list for provider kinds. toLanguageChoices turns a provider's answer
 * into deduplicated sorted rows, rowIndexOf picks the row to select with row 0 as fallback, and
 * languageStatusText writes the line under the list from a LanguageListState.
 */
#include "app/dialogs/language_choices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "stt/documented_languages.h"

namespace velquarin::app {
namespace {

using stt::EngineKind;

// Reduces rows to their ids so whole lists can be compared in order with one expectation.
std::vector<std::string> ids(const LanguageRows& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// Compares labels with std::string's operator<, which is byte order, so upper-case labels sort
// before lower-case ones.
bool sortedByLabel(const LanguageRows& rows) {
  return std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
}

TEST(LanguageChoices, EachKindTakesItsListFromItsSource) {
  const struct {
    EngineKind kind;
    LanguageSource source;
  } cases[] = {
      {EngineKind::whisperCpp, LanguageSource::whisperTable}, {EngineKind::ct2, LanguageSource::whisperTable},
      {EngineKind::openAi, LanguageSource::whisperTable},     {EngineKind::groq, LanguageSource::whisperTable},
      {EngineKind::assemblyAi, LanguageSource::documented},   {EngineKind::google, LanguageSource::documented},
      {EngineKind::deepgram, LanguageSource::provider},       {EngineKind::azure, LanguageSource::provider},
      {EngineKind::speechmatics, LanguageSource::provider},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(languageSource(c.kind), c.source) << static_cast<int>(c.kind);
    // The empty model is enough here; how documented lists follow the model is checked in its own
    // test.
    const LanguageRows rows = staticLanguages(c.kind, "");
    if (c.source == LanguageSource::whisperTable) {
      EXPECT_EQ(ids(rows), ids(whisperLanguages()));
    }
    if (c.source == LanguageSource::provider) {
      // Provider kinds show the same three rows, pt, en and es in that order, until the provider
      // has been asked.
      EXPECT_EQ(ids(rows), (std::vector<std::string>{"pt", "en", "es"}));
      EXPECT_EQ(rows[0].label, "Portuguese  \u2014  pt");
    }
  }
}

TEST(LanguageChoices, WhisperListsItsHundredLanguagesSortedByNameWithoutAnAutoRow) {
  const LanguageRows& rows = whisperLanguages();
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_TRUE(sortedByLabel(rows));
  EXPECT_EQ(rows[rowIndexOf(rows, "en")].label, "English  \u2014  en");
  EXPECT_EQ(rows[rowIndexOf(rows, "pt")].label, "Portuguese  \u2014  pt");
  // No row has an empty id, so the Whisper list holds no automatic-detection row.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.id.empty(); }), 0);
}

// Each row gives, for one kind and model, the number of rows and the first and last ids. An empty
// model or an unknown one gives the same count and ends as the fullest list of that kind: ""
// matches universal-2's 103, and "no-such-model" matches command_and_search's 140.
TEST(LanguageChoices, DocumentedListsFollowTheModel) {
  const struct {
    EngineKind kind;
    const char* model;
    std::size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {EngineKind::assemblyAi, "universal-3-5-pro", 21, "ar", "vi"},
      {EngineKind::assemblyAi, "universal-2", 103, "af", "yo"},
      {EngineKind::assemblyAi, "", 103, "af", "yo"},
      {EngineKind::google, "latest_short", 63, "ar-DZ", "xh-ZA"},
      {EngineKind::google, "latest_long", 63, "ar-DZ", "xh-ZA"},
      {EngineKind::google, "command_and_search", 140, "af-ZA", "zu-ZA"},
      {EngineKind::google, "no-such-model", 140, "af-ZA", "zu-ZA"},
      {EngineKind::google, "phone_call", 12, "en-AU", "es-US"},
      {EngineKind::google, "video", 1, "en-US", "en-US"},
  };
  for (const auto& c : cases) {
    const LanguageRows rows = staticLanguages(c.kind, c.model);
    ASSERT_EQ(rows.size(), c.count) << c.model;
    EXPECT_EQ(rows.front().id, c.first) << c.model;
    EXPECT_EQ(rows.back().id, c.last) << c.model;
    // A label equal to its id would mean the documented list carried a code without a name.
    for (const auto& row : rows) EXPECT_NE(row.label, row.id) << "a code without its name: " << row.id;
  }
  EXPECT_EQ(stt::googleLanguages("video")[0].label, "English (United States)");
  const LanguageRows assembly = stt::assemblyAiLanguages("universal-2");
  EXPECT_EQ(assembly[rowIndexOf(assembly, "de_ch")].label, "Swiss German");
  EXPECT_EQ(assembly[rowIndexOf(assembly, "en")].label, "Global English");
  const LanguageRows google = stt::googleLanguages("command_and_search");
  EXPECT_EQ(google[rowIndexOf(google, "no-NO")].label, "Norwegian Bokm\u00e5l (Norway)");
  // rowIndexOf falls back to row 0, here "af-ZA", so getting that id back shows that rw-RW is
  // absent from this list.
  EXPECT_EQ(google[rowIndexOf(google, "rw-RW")].id, "af-ZA") << "rw-RW is not a command_and_search locale";
}

// A description, when given, is used as written, without capitalising, before the code. Otherwise
// the base code is looked up: "en_US" gives base "en", then "English". A base with no known name
// leaves the bare code as the whole label, as with "xx-YY" and "cmn".
TEST(LanguageChoices, LabelsNameTheLanguageOrShowTheBareCode) {
  const struct {
    const char* code;
    const char* description;
    const char* label;
  } cases[] = {
      {"pt-BR", "", "Portuguese  \u2014  pt-BR"},
      {"en_US", "", "English  \u2014  en_US"},
      {"de", "", "German  \u2014  de"},
      {"xx-YY", "", "xx-YY"},
      {"cmn", "", "cmn"},
      {"fr", "Fran\u00e7ais (provider)", "Fran\u00e7ais (provider)  \u2014  fr"},
      {"ar", "arabic, lower case", "arabic, lower case  \u2014  ar"},
  };
  for (const auto& c : cases) EXPECT_EQ(languageLabel(c.code, c.description), c.label) << c.code;

  // The base code is everything before the first '_' or '-': "cmn-Hans-CN" gives "cmn", and a code
  // without either is returned whole.
  EXPECT_EQ(baseLanguageCode("en_au"), "en");
  EXPECT_EQ(baseLanguageCode("cmn-Hans-CN"), "cmn");
  EXPECT_EQ(baseLanguageCode("pt"), "pt");
  EXPECT_EQ(baseLanguageCode(""), "");
  EXPECT_EQ(capitaliseFirst("english"), "English");
  // Only an ASCII first letter is raised; a first letter outside ASCII is left as it is.
  EXPECT_EQ(capitaliseFirst("\u00e9tat"), "\u00e9tat");
  EXPECT_EQ(capitaliseFirst(""), "");
}

// Gives toLanguageChoices entries with just the code and description it reads.
struct Listed {
  std::string code;
  std::string description;
};

TEST(LanguageChoices, ProviderEntriesBecomeOneSortedRowPerCode) {
  // The second "en-US" is dropped, so the first entry per code is kept, and the empty code gives
  // no row. The rows sort by label, so "English — en-US" comes before "Portuguese — pt", and the
  // bare "xx-YY" comes after both.
  const std::vector<Listed> listed = {{"en-US", ""}, {"en-US", "again"}, {"", ""}, {"xx-YY", ""}, {"pt", ""}};
  const LanguageRows rows = toLanguageChoices(listed);
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"en-US", "pt", "xx-YY"}));
  EXPECT_EQ(rows[0].label, "English  \u2014  en-US");

  const LanguageRows described = toLanguageChoices(std::vector<Listed>{{"b", "zulu"}, {"a", "Zulu"}, {"c", "Afar"}});
  // Byte order puts "Afar" before "Zulu" before "zulu", so ids c, a, b.
  EXPECT_EQ(ids(described), (std::vector<std::string>{"c", "a", "b"})) << "lower-case labels sort last";
  EXPECT_EQ(ids(toLanguageChoices(std::vector<Listed>{{"EN", ""}, {"en", ""}})).size(), 2u)
      << "codes are compared exactly";
}

// A missing id, an empty id and an empty list all give 0, so a caller can always select the
// returned index without checking it first. The one exception is an empty list, which has no row
// 0.
TEST(LanguageChoices, RowIndexOfFallsBackToTheFirstRow) {
  const LanguageRows rows = askFirstLanguages();
  EXPECT_EQ(rowIndexOf(rows, "es"), 2u);
  EXPECT_EQ(rowIndexOf(rows, "de"), 0u);
  EXPECT_EQ(rowIndexOf(rows, ""), 0u);
  EXPECT_EQ(rowIndexOf({}, "pt"), 0u);
}

// Each state lists the source, the row count, the number the provider just listed, an error text
// and whether a request is running. A listed count above zero wins over both the error and the
// running flag, as in the last row. An error wins over the prompt to open the list, and an error
// text that already ends in a full stop gets no second one.
TEST(LanguageChoices, TheStatusLineSaysWhereTheListComesFrom) {
  using S = LanguageSource;
  const struct {
    LanguageListState state;
    const char* text;
  } cases[] = {
      {{S::whisperTable, 100, 0, "", false}, "The 100 languages the bundled Whisper accepts."},
      {{S::documented, 21, 0, "", false},
       "21 for this model, from the provider's documentation, read 2026-08-24. This provider publishes no list to "
       "ask for."},
      {{S::provider, 3, 0, "", false}, "Open the list to ask the provider what this model transcribes."},
      {{S::provider, 3, 0, "", true}, "Asking the provider which languages this model transcribes\u2026"},
      // An error's text ends the sentence, which then ends like the others.
      {{S::provider, 3, 0, "the provider answered 401", false},
       "Could not ask the provider: the provider answered 401."},
      {{S::provider, 3, 0, "could not reach it (Could not resolve host: x)", false},
       "Could not ask the provider: could not reach it (Could not resolve host: x)."},
      {{S::provider, 3, 0, "it said so.", false}, "Could not ask the provider: it said so."},
      {{S::provider, 40, 40, "", false}, "40 for this model, as the provider just listed them."},
      {{S::provider, 40, 40, "old failure", true}, "40 for this model, as the provider just listed them."},
  };
  for (const auto& c : cases) EXPECT_EQ(languageStatusText(c.state), c.text);
}

}  // namespace
}  // namespace velquarin::app
