#include "app/dialogs/text_output_form.h"

#include "app/dialogs/engine_form.h"
#include "core/text.h"
#include "injection/text_shaping.h"

namespace velquarin::app {

const std::vector<stt::CatalogChoice>& typedCaseChoices() {
  static const std::vector<stt::CatalogChoice> rows = {
      {"As spoken (no change)", "none"},
      {"UPPERCASE", "upper"},
      {"lowercase", "lower"},
  };
  return rows;
}

std::string shownInstruction(std::string_view instruction) {
  return std::string(instruction.empty() ? injection::defaultRewriteInstruction : instruction);
}

std::optional<std::string> textOutputProblem(const TextOutputEntries& entries) {
  if (core::holdsControlCharacter(cleanApiKey(oneLine(entries.apiKey)))) {
    return std::string("The OpenRouter key holds a control character (a tab, for instance). "
                       "Paste the key again, without it.");
  }
  return std::nullopt;
}

void applyTextOutputEntries(const TextOutputEntries& entries, core::TextOutputSettings& textOutput,
                            core::RewriteSettings& rewrite) {
  textOutput.typedPrefix = oneLine(entries.prefix);
  textOutput.typedSuffix = oneLine(entries.suffix);
  textOutput.typedRemove = oneLine(entries.remove);
  const auto& cases = typedCaseChoices();
  const std::size_t caseRow =
      entries.caseSelection >= 0 && static_cast<std::size_t>(entries.caseSelection) < cases.size()
          ? static_cast<std::size_t>(entries.caseSelection)
          : 0;
  textOutput.typedCase = cases[caseRow].id;

  rewrite.enabled = entries.rewriteEnabled;
  rewrite.apiKey = cleanApiKey(oneLine(entries.apiKey));
  rewrite.sendAppName = entries.sendAppName;
  const std::string instruction = oneLine(entries.instruction);
  rewrite.instruction = instruction == injection::defaultRewriteInstruction ? std::string() : instruction;
  if (entries.modelId) rewrite.model = *entries.modelId;
}

std::vector<injection::OpenRouterModel> initialModelList(const std::string& initialModel) {
  if (initialModel.empty()) return {};
  return {{initialModel, initialModel}};
}

std::vector<injection::OpenRouterModel> withStoredModel(std::vector<injection::OpenRouterModel> fetched,
                                                        const std::string& initialModel) {
  if (initialModel.empty()) return fetched;
  for (const auto& model : fetched) {
    if (model.id == initialModel) return fetched;
  }
  fetched.insert(fetched.begin(), {initialModel, initialModel});
  return fetched;
}

int modelSelectionFor(const std::vector<injection::OpenRouterModel>& models, const std::string& initialModel) {
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (models[i].id == initialModel) return static_cast<int>(i);
  }
  return models.empty() ? -1 : 0;
}

}  // namespace velquarin::app
