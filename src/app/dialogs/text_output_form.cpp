/*
 * Holds the text output dialog's rules apart from any window: the case rows, the instruction
 * shown, the check made on OK, the conversion of entries into settings, and the seeding, merging
 * and selection of the model list. The dialog calls textOutputProblem before letting OK through
 * and applyTextOutputEntries afterwards, and the model helpers keep the stored model present and
 * selected across refreshes. The status texts shown under the model choice are worded here.
 */
#include "app/dialogs/text_output_form.h"

#include "app/dialogs/engine_form.h"
#include "app/dialogs/proxy_words.h"
#include "core/text.h"
#include "injection/text_shaping.h"

namespace velquarin::app {

// Built once on first call; the returned reference stays valid for the program's life, and the row
// order is what caseSelection indexes.
const std::vector<stt::CatalogChoice>& typedCaseChoices() {
  static const std::vector<stt::CatalogChoice> rows = {
      {"As spoken (no change)", "none"},
      {"UPPERCASE", "upper"},
      {"lowercase", "lower"},
  };
  return rows;
}

// Empty gives the built-in instruction; any other text is shown as it is.
std::string shownInstruction(std::string_view instruction) {
  return std::string(instruction.empty() ? injection::defaultRewriteInstruction : instruction);
}

std::optional<TextOutputProblem> textOutputProblem(const TextOutputEntries& entries) {
  using Field = TextOutputProblem::Field;
  // The key is cleaned exactly as applyTextOutputEntries stores it, so the check sees what would
  // be saved.
  const std::string key = cleanApiKey(withoutLineBreaks(entries.apiKey));
  // Checked even with rewrite off, since the key is saved either way.
  if (core::holdsControlCharacter(key)) {
    return TextOutputProblem{Field::apiKey, "Invalid OpenRouter key",
                             "The OpenRouter key holds a control character (a tab, for instance). "
                             "Paste the key again, without it."};
  }
  if (!entries.rewriteEnabled) return std::nullopt;
  // Rewrite on without either would send every sentence to fail.
  if (key.empty()) {
    return TextOutputProblem{Field::apiKey, "Missing OpenRouter key",
                             "Rewrite needs your OpenRouter key. Enter it, or untick \"Rewrite what I dictate\"."};
  }
  // nullopt and an empty id both count as no model.
  if (!entries.modelId || entries.modelId->empty()) {
    return TextOutputProblem{Field::model, "No model chosen",
                             "Rewrite needs a model. Press Refresh and choose one, or untick \"Rewrite what I "
                             "dictate\"."};
  }
  return std::nullopt;
}

void applyTextOutputEntries(const TextOutputEntries& entries, core::TextOutputSettings& textOutput,
                            core::RewriteSettings& rewrite) {
  textOutput.typedPrefix = withoutLineBreaks(entries.prefix);
  textOutput.typedSuffix = withoutLineBreaks(entries.suffix);
  textOutput.typedRemove = withoutLineBreaks(entries.remove);
  const auto& cases = typedCaseChoices();
  // An out-of-range selection, such as -1 with nothing chosen, falls back to row 0, "none".
  const std::size_t caseRow =
      entries.caseSelection >= 0 && static_cast<std::size_t>(entries.caseSelection) < cases.size()
          ? static_cast<std::size_t>(entries.caseSelection)
          : 0;
  textOutput.typedCase = cases[caseRow].id;

  rewrite.enabled = entries.rewriteEnabled;
  rewrite.apiKey = cleanApiKey(withoutLineBreaks(entries.apiKey));
  rewrite.sendAppName = entries.sendAppName;
  const std::string instruction = withoutLineBreaks(entries.instruction);
  // Text equal to the built-in instruction is stored empty, the same value a cleared box gives.
  rewrite.instruction = instruction == injection::defaultRewriteInstruction ? std::string() : instruction;
  // With no model selected the stored model is left unchanged.
  if (entries.modelId) rewrite.model = *entries.modelId;
}

// "a/x" gives one entry whose id and label are both "a/x"; an empty name gives an empty list.
std::vector<injection::OpenRouterModel> initialModelList(const std::string& initialModel) {
  if (initialModel.empty()) return {};
  return {{initialModel, initialModel}};
}

// Taken by value so the list can be extended and returned without a copy; with stored "a/x" and
// fetched ["b/y"] the result is ["a/x", "b/y"], the inserted entry labelled with its id.
std::vector<injection::OpenRouterModel> withStoredModel(std::vector<injection::OpenRouterModel> fetched,
                                                        const std::string& initialModel) {
  if (initialModel.empty()) return fetched;
  for (const auto& model : fetched) {
    if (model.id == initialModel) return fetched;
  }
  fetched.insert(fetched.begin(), {initialModel, initialModel});
  return fetched;
}

// For stored "b/y" in ["a/x", "b/y"] this returns 1; for a name not in the list it returns 0, and
// for an empty list -1.
int modelSelectionFor(const std::vector<injection::OpenRouterModel>& models, const std::string& initialModel) {
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (models[i].id == initialModel) return static_cast<int>(i);
  }
  return models.empty() ? -1 : 0;
}

std::string modelListCountText(std::size_t count) {
  // 1 gives "1 model, …", 12 gives "12 models, …".
  return std::to_string(count) + (count == 1 ? " model" : " models") + ", as OpenRouter just listed them.";
}

// Status 0 with proxy trouble is checked before plain status 0; status 503, for example, gives
// "Could not refresh the models: OpenRouter answered 503 — press Refresh again later. The list
// keeps the models it had."
std::string modelListFailureText(const core::HttpResponse& response) {
  std::string text = "Could not refresh the models: ";
  if (response.status == 0 && response.proxyTrouble) {
    text += proxyTroubleText(*response.proxyTrouble) + " \u2014 check the proxy, then press Refresh again";
  } else if (response.status == 0) {
    text += "OpenRouter could not be reached \u2014 check the network connection, then press Refresh again";
  } else if (response.status == 200) {
    text += "OpenRouter listed no model \u2014 press Refresh again later";
  } else {
    text += "OpenRouter answered " + std::to_string(response.status) + " \u2014 press Refresh again later";
  }
  // The HTTP client's error text is appended only when nothing answered.
  if (response.status == 0 && !response.error.empty()) text += " (" + response.error + ")";
  return text + ". The list keeps the models it had.";
}

}  // namespace velquarin::app
