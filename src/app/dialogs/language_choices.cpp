/*
 * Builds the rows of the engine dialog's language list, each a label "name  —  code" with the code
 * as its id, and the status line under that list. staticLanguages picks rows by the engine's
 * language source: the bundled Whisper table (built once and cached), a fixed three-language set
 * shown until a provider answers, or the engine's documented list. Provider listings pass through
 * toLanguageChoices, which drops duplicate codes, labels each code through languageLabel and sorts
 * by label. rowIndexOf maps a stored language id back onto whichever list is showing, and
 * languageStatusText words the line shown beneath it.
 */
#include "app/dialogs/language_choices.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "stt/documented_languages.h"
#include "stt/provider_protocol.h"
#include "whisper/whisper.h"

namespace velquarin::app {
namespace {

// std::string's operator< compares bytes, so capitalised labels sort before any label starting in
// lower case; std::sort is not stable, so rows with equal labels may come out in either order.
void sortByLabel(LanguageRows& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const stt::CatalogChoice& a, const stt::CatalogChoice& b) { return a.label < b.label; });
}

// For example, ("Portuguese", "pt") gives "Portuguese  —  pt".
std::string joinLabel(std::string_view name, std::string_view code) {
  std::string label(name);
  label += kLabelSeparator;
  label += code;
  return label;
}

}  // namespace

LanguageSource languageSource(stt::EngineKind kind) { return stt::engineOps(kind).languages; }

// The provider case returns only the three ask-first rows; the real list replaces them once the
// provider answers. Every source other than documented and provider falls to the Whisper table.
LanguageRows staticLanguages(stt::EngineKind kind, std::string_view model) {
  const stt::EngineOps& engine = stt::engineOps(kind);
  switch (engine.languages) {
    case LanguageSource::documented: return engine.documentedLanguages(model);
    case LanguageSource::provider: return askFirstLanguages();
    default: return whisperLanguages();
  }
}

const LanguageRows& whisperLanguages() {
  // A function-local static is initialised once, on first call and thread-safely, and the returned
  // reference stays valid for the rest of the process.
  static const LanguageRows rows = [] {
    LanguageRows built;
    // The bound is inclusive of whisper_lang_max_id. Ids with no code are skipped, and an id with
    // no full name uses its code as the name, so a lower-case name becomes "English  —  en"
    // through capitaliseFirst.
    for (int id = 0; id <= whisper_lang_max_id(); ++id) {
      const char* code = whisper_lang_str(id);
      if (!code) continue;
      const char* name = whisper_lang_str_full(id);
      built.push_back({joinLabel(capitaliseFirst(name ? name : code), code), code});
    }
    sortByLabel(built);
    return built;
  }();
  return rows;
}

LanguageRows askFirstLanguages() {
  return {
      {joinLabel("Portuguese", "pt"), "pt"}, {joinLabel("English", "en"), "en"}, {joinLabel("Spanish", "es"), "es"}};
}

// Trace: ("pt-BR", "") has no description, so the base "pt" is looked up in Whisper, and its
// capitalised name is joined with the full code "pt-BR". A base Whisper does not know gives a
// negative id, and the bare code comes back unlabelled.
std::string languageLabel(std::string_view code, std::string_view description) {
  if (!description.empty()) return joinLabel(description, code);
  const std::string base = baseLanguageCode(code);
  // An empty base, from "" or a code starting with '-' or '_', is never passed to Whisper.
  const int id = base.empty() ? -1 : whisper_lang_id(base.c_str());
  if (id >= 0) {
    if (const char* name = whisper_lang_str_full(id)) return joinLabel(capitaliseFirst(name), code);
  }
  return std::string(code);
}

std::string baseLanguageCode(std::string_view code) {
  const std::size_t cut = code.find_first_of("-_");
  // "zh_Hant-TW" gives "zh"; a code with neither separator comes back whole.
  return std::string(cut == std::string_view::npos ? code : code.substr(0, cut));
}

std::string capitaliseFirst(std::string_view text) {
  std::string result(text);
  // Only an ASCII a–z first byte changes; a multi-byte UTF-8 first letter is left as it is.
  if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') result[0] = static_cast<char>(result[0] - 'a' + 'A');
  return result;
}

LanguageRows toLanguageChoices(const std::vector<ListedLanguage>& languages) {
  LanguageRows rows;
  // The set holds views into the callers' entries, which outlive this loop. The first entry with a
  // code wins, description included.
  std::set<std::string_view> seen;
  for (const ListedLanguage& language : languages) {
    if (language.code.empty() || !seen.insert(language.code).second) continue;
    rows.push_back({languageLabel(language.code, language.description), std::string(language.code)});
  }
  sortByLabel(rows);
  return rows;
}

std::size_t rowIndexOf(const LanguageRows& rows, std::string_view id) {
  // A linear scan that returns the first index whose id satisfies the predicate.
  const auto find = [&](const auto& matches) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (matches(rows[i].id)) return i;
    }
    return std::nullopt;
  };
  if (auto exact = find([&](const std::string& row) { return row == id; })) return *exact;
  // A bare language code in a list of locales (Google's): the locale the
  // engine sends for that code, else the first locale of the language, so
  // that confirming an untouched dialog keeps the language the user had.
  if (!id.empty() && baseLanguageCode(id) == id) {
    // Example: with rows pt-BR and pt-PT and id "pt", the row equal to the locale providerLocale
    // gives for "pt" wins; when no row equals it, the first row whose base is "pt" wins, here
    // pt-BR.
    const std::string sent = stt::providerLocale(id);
    if (auto locale = find([&](const std::string& row) { return row == sent; })) return *locale;
    if (auto language = find([&](const std::string& row) { return baseLanguageCode(row) == id; })) return *language;
  }
  // The fallback is also 0 for an empty list, so a caller must not index empty rows with it.
  return 0;
}

namespace {

// Every line under the list reads as a sentence, one that ends in an error's
// own text included.
std::string asSentence(std::string text) {
  // "Could not ask the provider: timeout" gains a final "."; text already ending in '.', '!', '?'
  // or an ellipsis is left unchanged.
  const std::string_view ellipsis = "\u2026";
  const bool ended = !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?' ||
                                       std::string_view(text).ends_with(ellipsis));
  return ended ? text : text + ".";
}

}  // namespace

std::string languageStatusText(const LanguageListState& state) {
  switch (state.source) {
    case LanguageSource::documented:
      return std::to_string(state.shownLanguages) + " for this model, from the provider's documentation, read " +
             std::string(stt::kDocumentedListsRead) + ". This provider publishes no list to ask for.";
    case LanguageSource::provider:
      // Provider lines are checked in a fixed order: a count, then the last error, then an
      // in-flight request, then the prompt to open the list. A stored error therefore shows even
      // while a new listing is in flight.
      if (state.providerLanguages > 0) {
        return std::to_string(state.providerLanguages) + " for this model, as the provider just listed them.";
      }
      if (!state.providerError.empty()) return asSentence("Could not ask the provider: " + state.providerError);
      if (state.asking) return "Asking the provider which languages this model transcribes\u2026";
      return "Open the list to ask the provider what this model transcribes.";
    // Covers the Whisper table source and any other source not matched above.
    default: return "The " + std::to_string(state.shownLanguages) + " languages the bundled Whisper accepts.";
  }
}

}  // namespace velquarin::app
