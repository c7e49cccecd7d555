/*
 * Holds the engine dialog's rules apart from any control: the fixed GPU rows, the texts built from
 * the catalog entry, the check OK runs on the entries, and the writing of entries into the
 * engine's options or into fresh options for a provider listing. checkEngineEntries and
 * applyEngineEntries read the same EngineEntries and trim the key and endpoint in the same way, so
 * what passes the check is what is stored. Selections are used only when validIndex holds, so a -1
 * leaves the stored value as it was.
 */
#include "app/dialogs/engine_form.h"

#include "core/log.h"
#include "core/text.h"
#include "stt/cloud_hosts.h"
#include "stt/cublas_probe.h"

namespace velquarin::app {
namespace {

constexpr std::string_view kChannel = "engineDialog";

// False for -1, the selection of an absent or unselected row, and for any index past the end.
bool validIndex(int index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; }

}  // namespace

const std::vector<stt::CatalogChoice>& gpuChoices() {
  // The ids are the mode numbers as text, so the dialog selects a row with std::to_string of the
  // stored mode.
  static const std::vector<stt::CatalogChoice> rows = {
      {"Auto (probe, fall back to CPU)", "0"},
      {"Yes (force GPU)", "1"},
      {"No (CPU only)", "2"},
  };
  return rows;
}

std::string engineName(const stt::EngineInfo& info) {
  std::string name;
  for (char c : info.menuLabel) {
    // Every "&" goes, so "&Local" gives "Local".
    if (c != '&') name += c;
  }
  return name;
}

std::string engineDialogTitle(const stt::EngineInfo& info) { return engineName(info) + " \u2014 engine settings"; }

bool offersGpuChoice(const stt::EngineInfo& info, std::int32_t gpuMode) {
  return info.hasGpuChoice && (stt::kRuntimeHasGpuPath || gpuMode == 1);
}

std::string gpuChoiceNote() {
  // Only in a build without a GPU path does the note below get returned.
  if constexpr (stt::kRuntimeHasGpuPath) return {};
  return "This build of Velquarin computes on the processor only: with the GPU forced, the engine cannot "
         "start. Choose Auto or No.";
}

bool hasAdvancedPage(const stt::EngineInfo& info, std::int32_t gpuMode) {
  // Must match the rows addAdvanced builds, or the notebook would get an empty Advanced page or
  // lose rows.
  return !info.extraLabel.empty() || offersGpuChoice(info, gpuMode) || info.hasTemperature || !info.features.empty();
}

std::string liveSwitchLabel(stt::EngineKind kind) {
  if (kind == stt::EngineKind::speechmatics) {
    return "Live \u2014 type words as they are spoken (one named language only, never melia-1)";
  }
  return "Live \u2014 type words as they are spoken (streams audio to the provider while you speak)";
}

namespace {

// The provider field's label as a phrase: "Region:" gives "region",
// "Resource name (the bit before ...):" gives "resource name".
std::string fieldName(std::string_view label) {
  // With neither "(" nor ":" in the label, find_first_of gives npos and the whole label is kept;
  // only an ASCII capital first letter is lowered.
  std::string name(label.substr(0, label.find_first_of("(:")));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

}  // namespace

std::string engineSettingProblem(const stt::EngineInfo& info, stt::EngineSettingError::Setting setting, bool missing) {
  const std::string dialog = "Engine \u203a " + engineName(info) + "...";
  if (setting == stt::EngineSettingError::Setting::apiKey) {
    return missing ? "no API key \u2014 enter it in " + dialog
                   : "API key not usable \u2014 enter it again in " + dialog;
  }
  // Any setting but the key is taken to be the provider field, which sits on the Advanced page.
  const std::string field = fieldName(info.extraLabel);
  const std::string where = " in " + dialog + " \u203a Advanced";
  // For a choice field labelled "Region:" that is not usable this gives "region not usable —
  // choose one in Engine › Name... › Advanced".
  if (!info.extraChoices.empty()) {
    return (missing ? "no " + field : field + " not usable") + " \u2014 choose one" + where;
  }
  return missing ? "no " + field + " \u2014 enter it" + where : field + " not usable \u2014 correct it" + where;
}

std::string resourceNameRule() {
  return "the bit before " + std::string(stt::kAzureResourceDomain) +
         ", not the whole address: 1 to 63 characters, each a letter (A\u2013Z, a\u2013z), a digit or a "
         "hyphen, and no hyphen first or last";
}

std::string cleanApiKey(std::string_view typed) { return core::trimWhitespace(typed); }

std::optional<EntryProblem> apiKeyProblem(std::string_view typed) {
  // Trimmed first, so a key of blanks alone counts as missing and the control-character check sees
  // only what would be stored.
  const std::string key = cleanApiKey(typed);
  if (key.empty()) {
    return EntryProblem{EntryProblem::Field::apiKey, "Missing API key", "An API key is required for this engine."};
  }
  if (core::holdsControlCharacter(key)) {
    return EntryProblem{EntryProblem::Field::apiKey, "Invalid API key",
                        "The API key holds a control character (a tab or a line break, for instance). "
                        "Paste the key again, without it."};
  }
  return std::nullopt;
}

std::optional<EntryProblem> checkEngineEntries(const stt::EngineInfo& info, const EngineEntries& entries) {
  // Only rows that exist are checked, the key before the provider field; a provider field shown as
  // a choice is never checked here.
  if (entries.apiKey) {
    if (auto problem = apiKeyProblem(*entries.apiKey)) return problem;
  }
  if (entries.endpoint) {
    // Trimmed as applyEngineEntries trims it, so the value checked is the value stored.
    const std::string endpoint = core::trimWhitespace(*entries.endpoint);
    if (endpoint.empty()) {
      return EntryProblem{EntryProblem::Field::endpoint, "Missing endpoint",
                          "This engine needs an endpoint \u2014 its key does not say where to send the audio."};
    }
    // Azure builds its host name from the resource name, so anything but one
    // host label (a pasted address, a slash, a dot) would send the key elsewhere;
    // the dialog refuses what the engine would refuse.
    if (info.kind == stt::EngineKind::azure && !stt::isDnsLabel(endpoint)) {
      return EntryProblem{EntryProblem::Field::endpoint, "Invalid resource name",
                          "A resource name must be " + resourceNameRule() + "."};
    }
  }
  return std::nullopt;
}

void applyEngineEntries(const stt::EngineInfo& info, const EngineEntries& entries, stt::EngineOptions& options) {
  // Rows absent from the dialog leave their option as it was.
  if (entries.apiKey) options.apiKey = cleanApiKey(*entries.apiKey);
  if (entries.endpoint) {
    options.endpoint = core::trimWhitespace(*entries.endpoint);
  } else if (!info.extraChoices.empty() && validIndex(entries.extraSelection, info.extraChoices.size())) {
    options.endpoint = info.extraChoices[static_cast<std::size_t>(entries.extraSelection)].id;
  }
  if (!info.models.empty()) {
    const std::string was = options.model;
    if (validIndex(entries.modelSelection, info.models.size())) {
      options.model = info.models[static_cast<std::size_t>(entries.modelSelection)].id;
    }
    // Logged even when the selection is invalid and the model stays the same.
    core::logInfo(kChannel, "model written", core::logField("was", was), core::logField("now", options.model),
                  core::logField("selection", entries.modelSelection), core::logField("choices", info.models.size()));
  }
  // Always written, so an empty code stores auto-detect.
  options.language = entries.language;
  if (info.hasGpuChoice && validIndex(entries.gpuSelection, gpuChoices().size())) {
    // The row index is the stored mode.
    options.gpuMode = entries.gpuSelection;
  }
  if (entries.temperature) options.temperature = *entries.temperature;
  if (entries.prompt) options.prompt = withoutLineBreaks(*entries.prompt);
  for (const auto& [option, on] : entries.switches) {
    if (option) options.*option = on;
  }
}

stt::EngineOptions listingOptions(const stt::EngineInfo& info, const EngineEntries& entries,
                                  std::string_view initialModel) {
  // Starts from default options, so only the model, the key and the provider field reach the
  // listing.
  stt::EngineOptions options;
  options.model = validIndex(entries.modelSelection, info.models.size())
                      ? info.models[static_cast<std::size_t>(entries.modelSelection)].id
                      : std::string(initialModel);
  if (entries.apiKey) options.apiKey = cleanApiKey(*entries.apiKey);
  if (entries.endpoint) {
    options.endpoint = core::trimWhitespace(*entries.endpoint);
  } else if (validIndex(entries.extraSelection, info.extraChoices.size())) {
    options.endpoint = info.extraChoices[static_cast<std::size_t>(entries.extraSelection)].id;
  }
  return options;
}

std::string withoutLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    // "a\r\nb" gives "a b", and a lone carriage return goes without a blank: "a\rb" gives "ab".
    if (c == '\n') {
      result += ' ';
    } else if (c != '\r') {
      result += c;
    }
  }
  return result;
}

}  // namespace velquarin::app
