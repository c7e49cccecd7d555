// What the engine dialog's controls hold, what OK refuses, and what OK writes
// into the engine's options. Pure logic: the dialog reads its controls into
// an EngineEntries and leaves every rule to these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stt/engine_catalog.h"
#include "stt/stt_engine.h"

namespace velquarin::app {

// The GPU choice's rows; the row index is the stored gpuMode.
const std::vector<stt::CatalogChoice>& gpuChoices();

// The menu label without "&": the engine's name as the user sees it.
std::string engineName(const stt::EngineInfo& info);
// engineName, then " — engine settings".
std::string engineDialogTitle(const stt::EngineInfo& info);

// Whether the dialog offers the GPU row for the stored mode. A build that
// computes on the processor only has no GPU to offer and leaves the mode as it
// is, except a forced GPU (an older settings file's "cuda = yes" becomes one):
// it keeps the engine from starting, so the row is there to undo it.
bool offersGpuChoice(const stt::EngineInfo& info, std::int32_t gpuMode);
// What the dialog says under the GPU row; empty when the build has a GPU path.
std::string gpuChoiceNote();
// Whether any row goes on the Advanced page: the provider field, the GPU
// row, the temperature or a feature switch.
bool hasAdvancedPage(const stt::EngineInfo& info, std::int32_t gpuMode);

// The text of the live check box.
std::string liveSwitchLabel(stt::EngineKind kind);

// The controls' contents at OK. A row the engine does not have stays empty
// (nullopt, or -1 for a selection).
struct EngineEntries {
  std::optional<std::string> apiKey;    // as typed
  std::optional<std::string> endpoint;  // the free-text provider field, as typed
  int extraSelection = -1;              // the provider field as a choice
  int modelSelection = -1;
  std::string language;  // the chosen row's code; empty: auto-detect
  int gpuSelection = -1;
  std::optional<double> temperature;
  std::optional<std::string> prompt;  // may hold line breaks
  std::vector<std::pair<bool stt::EngineOptions::*, bool>> switches;
};

// Why OK keeps the dialog open: the message box and the field to focus.
struct EntryProblem {
  enum class Field { apiKey, endpoint };
  Field field = Field::apiKey;
  std::string caption;
  std::string text;
};
std::optional<EntryProblem> checkEngineEntries(const stt::EngineInfo& info, const EngineEntries& entries);

// Writes the entries into `options` as OK stores them, with the "model
// written" log line when the engine has a model choice.
void applyEngineEntries(const stt::EngineInfo& info, const EngineEntries& entries, stt::EngineOptions& options);

// The options a provider listing is made with: the model shown (or the one
// the dialog opened with), the key and the provider field as entered.
stt::EngineOptions listingOptions(const stt::EngineInfo& info, const EngineEntries& entries,
                                  std::string_view initialModel);

// Why an engine did not start, for the tooltip, when init refused one of its
// settings: the field as its dialog labels it and where the user sets it
// ("no API key \u2014 enter it in Engine \u203a Deepgram...").
std::string engineSettingProblem(const stt::EngineInfo& info, stt::EngineSettingError::Setting setting, bool missing);

// What an Azure resource name must be (what the engine accepts as the first
// label of its host), to follow "must be".
std::string resourceNameRule();

// A key as it is stored and sent: white space at both ends removed.
std::string cleanApiKey(std::string_view typed);
// The key problem of a typed key, if any (empty, or a control character).
std::optional<EntryProblem> apiKeyProblem(std::string_view typed);

// Each line feed becomes a blank, then every carriage return goes.
std::string withoutLineBreaks(std::string_view text);

}  // namespace velquarin::app
