/*
 * Defines the table of settings outside the engine blocks and the table of engine toggles, which
 * the settings reader and writer both walk in order, plus the test for when a plain value must be
 * quoted. makeSettingRows builds the rows once, and settingRows keeps them in a function-local
 * static, so every caller sees the same vector in the same order, and that order is the order of
 * lines in the written file. Each row carries its lead lines, its key, a member accessor that
 * settingMember builds from one generic lambda, the kind that picks the write and read rules, and
 * the comment after the value.
 */
#include "core/settings_file_internal.h"

#include <iterator>

#include "core/log_kind.h"

namespace velquarin::core {
namespace {

using stt::EngineOptions;

// What the reader trims from a plain value's edges, so what the writer quotes there.
bool trimmedAtEdge(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Rows are appended in file order: the fixed head, then one keep-for row per log kind, then the
// rest. Moving a row here moves its line in the written file.
std::vector<SettingRow> makeSettingRows() {
  using K = SettingKind;
  // Each lambda takes auto& so that settingMember can use the same body for both Settings& and
  // const Settings&, giving the in and of accessors; the trailing -> auto& makes it return a
  // reference into the record rather than a copy.
  std::vector<SettingRow> rows = {
      {"", "microphone", settingMember([](auto& s) -> auto& { return s.microphone; }), K::text,
       "empty = whatever the sound server calls the default"},
      {"", "engine", settingMember([](auto& s) -> auto& { return s.engine; }), K::text,
       "which engine block below is the active one"},

      {"\n"
       "# --- What reaches the focused window ------------------------------\n"
       "\n"
       "# Typed verbatim before each utterance. Quoted, so a lone space counts.\n",
       "typedPrefix", settingMember([](auto& s) -> auto& { return s.textOutput.typedPrefix; }), K::quotedText, ""},
      {"# Typed verbatim after each utterance. A single space keeps two\n"
       "# dictations from running together, which is what it is for.\n",
       "typedSuffix", settingMember([](auto& s) -> auto& { return s.textOutput.typedSuffix; }), K::quotedText, ""},
      {"", "typedCase", settingMember([](auto& s) -> auto& { return s.textOutput.typedCase; }), K::text,
       "none | upper | lower — applied to the transcript, never the affixes"},
      {"# Characters dropped from the transcript, one after another with no\n"
       "# separator: a comma here removes commas. Never touches the affixes.\n",
       "typedRemove", settingMember([](auto& s) -> auto& { return s.textOutput.typedRemove; }), K::quotedText, ""},

      {"\n"
       "# --- Logs ---------------------------------------------------------\n"
       "#\n"
       "# One folder per kind, one file per run. Each keeps for off | 1d | 7d | 1m,\n"
       "# and anything past its keep-for is deleted the next time Velquarin starts.\n"
       "\n",
       "logFolder", settingMember([](auto& s) -> auto& { return s.logs.folder; }), K::text,
       "empty = Documents/Velquarin"},
  };
  // One keep-for per kind of log, described as the logs dialog describes it.
  for (std::size_t i = 0; i < kLogKindCount; ++i) {
    // The kind is captured by value, so each row's accessor keeps its own LogKind after the loop
    // moves on. Capturing the loop index by reference would leave every accessor reading a
    // variable that no longer exists.
    const auto kind = static_cast<LogKind>(i);
    // The key is "log." followed by logKindId(kind), and the comment is logKindDescription(kind).
    // The lead is empty, so these rows follow straight after logFolder under the Logs heading.
    rows.push_back({"", "log." + std::string(logKindId(kind)),
                    settingMember([kind](auto& s) -> auto& { return s.logs.keepFor[kind]; }), K::keepFor,
                    logKindDescription(kind)});
  }
  // These rows must come after the keep-for rows that the loop adds, so they are built separately
  // and appended. Their lead strings hold each section's heading, with a blank line before it and
  // after it.
  const SettingRow later[] = {
      {"\n"
       "# --- Rewrite ------------------------------------------------------\n"
       "#\n"
       "# A model corrects each utterance after it is typed and Velquarin retypes\n"
       "# it (ADR-0043). What you dictate is sent to OpenRouter on your own key,\n"
       "# and nothing is sent while this is off.\n"
       "\n",
       "rewrite.enabled", settingMember([](auto& s) -> auto& { return s.rewrite.enabled; }), K::yesNo,
       "yes | no — off means nothing ever leaves the machine here"},
      {"", "rewrite.apiKey", settingMember([](auto& s) -> auto& { return s.rewrite.apiKey; }), K::apiKey,
       "your own OpenRouter key"},
      {"", "rewrite.model", settingMember([](auto& s) -> auto& { return s.rewrite.model; }), K::text,
       "an OpenRouter id, e.g. google/gemini-3-flash"},
      {"# What the model is told to do. Empty means the built-in instruction,\n"
       "# not \"no instruction\" — an unguided model rewrites what you said.\n",
       "rewrite.instruction", settingMember([](auto& s) -> auto& { return s.rewrite.instruction; }), K::quotedText, ""},
      {"", "rewrite.sendAppName", settingMember([](auto& s) -> auto& { return s.rewrite.sendAppName; }), K::yesNo,
       "yes = also send the program's name, \"code\"; never its contents"},

      {"\n"
       "# --- Speech detection, stage 1 ------------------------------------\n"
       "#\n"
       "# How the microphone is cut into spans of speech before any engine sees\n"
       "# them (ADR-0044). These have no dialog (ADR-0054): the defaults were\n"
       "# arrived at by listening, and a value out of range is clamped on load.\n"
       "\n",
       "vad.speechThreshold", settingMember([](auto& s) -> auto& { return s.vad.speechThreshold; }), K::number,
       "0..1 — Silero's confidence a frame is speech; higher is stricter"},
      {"", "vad.preRollMs", settingMember([](auto& s) -> auto& { return s.vad.preRollMs; }), K::wholeNumber,
       "ms of silence kept before speech starts, so the first sound survives"},
      {"", "vad.silenceMs", settingMember([](auto& s) -> auto& { return s.vad.silenceMs; }), K::wholeNumber,
       "ms of quiet that ends a span; shorter cuts speech into finer pieces"},
      {"", "vad.minSpeechMs", settingMember([](auto& s) -> auto& { return s.vad.minSpeechMs; }), K::wholeNumber,
       "a span holding less speech than this is dropped as a noise blip"},
      {"", "vad.maxSpanMs", settingMember([](auto& s) -> auto& { return s.vad.maxSpanMs; }), K::wholeNumber,
       "speech that never pauses is split here, so no span is unbounded"},

      {"\n"
       "# --- Phrasing, stage 2 --------------------------------------------\n"
       "#\n"
       "# How stage 1's spans are joined into phrases before the engine sees\n"
       "# them. Joining sends fewer, larger requests — cheaper, and punctuated\n"
       "# across the pauses. No dialog either (ADR-0054).\n"
       "\n",
       "phrasing.perSpan", settingMember([](auto& s) -> auto& { return s.phrasing.perSpan; }), K::yesNo,
       "yes = one phrase per span, no joining at all"},
      {"", "phrasing.cutSilenceMs", settingMember([](auto& s) -> auto& { return s.phrasing.cutSilenceMs; }),
       K::wholeNumber, "a pause at least this long ends a phrase; shorter pauses join"},
      {"", "phrasing.maxPhraseMs", settingMember([](auto& s) -> auto& { return s.phrasing.maxPhraseMs; }),
       K::wholeNumber, "a phrase is cut here however few pauses it had"},
      {"", "phrasing.maxSpans", settingMember([](auto& s) -> auto& { return s.phrasing.maxSpans; }), K::wholeNumber,
       "and cut here too, once it has joined this many spans"},
      {"", "phrasing.liveEndpointingMs", settingMember([](auto& s) -> auto& { return s.phrasing.liveEndpointingMs; }),
       K::wholeNumber, "live engines only: how eagerly the provider cuts finals (ADR-0046)"},

      {"\n"
       "# --- Diagnostics --------------------------------------------------\n"
       "\n",
       "debug.addIndex", settingMember([](auto& s) -> auto& { return s.addIndex; }), K::yesNo,
       "yes = prefix each sentence with (n) as it is typed, to count spans"},
  };
  // Copies the later rows in their order, after the keep-for rows.
  rows.insert(rows.end(), std::begin(later), std::end(later));
  return rows;
}

}  // namespace

// The table is built on the first call; initialisation of a function-local static is thread-safe,
// and the returned reference stays valid for the rest of the program.
const std::vector<SettingRow>& settingRows() {
  static const std::vector<SettingRow> rows = makeSettingRows();
  return rows;
}

// Examples: " hi" and "hi\t" need quotes because the reader trims their edges; "a#b" needs them
// because the reader cuts at the first "#"; "\"x" needs them because unquote would strip its
// quote. "a\"b" and the empty string do not.
bool plainValueNeedsQuotes(std::string_view text) {
  return text.find('#') != std::string_view::npos ||
         (!text.empty() && (trimmedAtEdge(text.front()) || trimmedAtEdge(text.back()) || text.front() == '"'));
}

// The entries are in the order written. Each one pairs the name written in an engine block with a
// pointer to a bool field of EngineOptions and the comment after the value. The count 13 must
// match the declaration in the header.
const std::array<EngineToggle, 13> kEngineToggles = {{
    {"punctuate", &EngineOptions::punctuate, "let the provider punctuate what it heard"},
    {"smartFormat", &EngineOptions::smartFormat, "dates, currency and the like written the way a person would"},
    {"numerals", &EngineOptions::numerals, "a spoken \"three\" is written 3"},
    {"profanityFilter", &EngineOptions::profanityFilter, "the provider masks what it considers profanity"},
    {"fillerWords", &EngineOptions::fillerWords, "keep \"uh\" and \"um\" instead of dropping them"},
    {"formatText", &EngineOptions::formatText, "AssemblyAI's own casing and number formatting"},
    {"useEnhanced", &EngineOptions::useEnhanced, "Google's enhanced models, where the account has them"},
    {"dictation", &EngineOptions::dictation, "a spoken \"comma\" becomes , instead of the word"},
    {"measurements", &EngineOptions::measurements, "\"five meters\" becomes 5 m"},
    {"redactPii", &EngineOptions::redactPii, "the provider masks numbers, accounts and names it recognises"},
    {"spokenPunctuation", &EngineOptions::spokenPunctuation, "Google: a spoken \"vírgula\" becomes ,"},
    {"spokenEmojis", &EngineOptions::spokenEmojis, "Google: a spoken \"emoji feliz\" becomes an emoji"},
    {"live", &EngineOptions::live, "stream the span while you speak instead of sending it whole"},
}};

}  // namespace velquarin::core
