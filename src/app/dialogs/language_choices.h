// The rows of the engine dialog's language list: where an engine's list
// comes from, the rows shown before (or instead of) asking the provider, the
// labels of the codes a provider lists, and the status line under the list.
//
// Pure functions; the listing thread calls toLanguageChoices and
// languageLabel, everything else runs on the GUI thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stt/engine_catalog.h"

namespace velquarin::app {

using LanguageRows = std::vector<stt::CatalogChoice>;

// Each kind's source is in its row of the engine table.
using LanguageSource = stt::LanguageSource;

// Between a language's name and its code: two blanks, an em dash, two blanks.
inline constexpr std::string_view kLabelSeparator = "  \u2014  ";

LanguageSource languageSource(stt::EngineKind kind);

// The rows shown without asking a provider; no auto-detect row.
LanguageRows staticLanguages(stt::EngineKind kind, std::string_view model);

// Every language of the bundled Whisper, sorted by label ("English  —  en").
// Built once per process.
const LanguageRows& whisperLanguages();

// Portuguese, English and Spanish: what a provider-listed engine shows before
// the provider has answered.
LanguageRows askFirstLanguages();

// "description  —  code"; without a description, Whisper's name of the
// code's language part ("Portuguese  —  pt-BR"); else the bare code.
std::string languageLabel(std::string_view code, std::string_view description);

// The text before the first "-" or "_".
std::string baseLanguageCode(std::string_view code);
// An ASCII lower-case first letter becomes upper case.
std::string capitaliseFirst(std::string_view text);

// One language as a provider lists it.
struct ListedLanguage {
  std::string_view code;
  std::string_view description;  // empty unless the provider names it
};
// One row per distinct code (the first wins; empty codes skipped), labelled,
// sorted by label as bytes.
LanguageRows toLanguageChoices(const std::vector<ListedLanguage>& languages);
// The same for a provider parser's entries (anything with `code` and
// `description`).
template <class Language>
LanguageRows toLanguageChoices(const std::vector<Language>& languages) {
  std::vector<ListedLanguage> listed;
  listed.reserve(languages.size());
  for (const Language& language : languages) listed.push_back({language.code, language.description});
  return toLanguageChoices(listed);
}

// The first row whose id equals `id`. For a bare language code ("pt") that
// no row has: the row of the locale a provider is sent for it (pt-PT), else
// the first row of that language (pt-BR). 0 when no row has the language.
std::size_t rowIndexOf(const LanguageRows& rows, std::string_view id);

// What the status line under the list says.
struct LanguageListState {
  LanguageSource source = LanguageSource::whisperTable;
  std::size_t shownLanguages = 0;     // rows in the list, the auto-detect row not counted
  std::size_t providerLanguages = 0;  // rows the provider listed; 0 while none
  std::string providerError;          // the last failed listing; empty when none
  bool asking = false;                // a listing is in flight
};
std::string languageStatusText(const LanguageListState& state);

}  // namespace velquarin::app
