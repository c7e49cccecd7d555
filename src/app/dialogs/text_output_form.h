// What the text output dialog's controls hold and what OK writes into the
// shaping and rewrite settings, and the rules of its model list. Pure logic.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/settings.h"
#include "injection/open_router.h"
#include "stt/engine_catalog.h"

namespace velquarin::app {

// The case choice's rows, in TypedCase order; the id is typedCaseName.
const std::vector<stt::CatalogChoice>& typedCaseChoices();

// The instruction box shows the built-in instruction for an empty setting.
std::string shownInstruction(std::string_view instruction);

struct TextOutputEntries {
  std::string prefix;
  std::string suffix;
  std::string remove;
  int caseSelection = -1;
  bool rewriteEnabled = false;
  std::string apiKey;
  std::string instruction;
  bool sendAppName = false;
  std::optional<std::string> modelId;  // the selected model; nullopt when none is selected
};

// Why OK keeps the dialog open: the message box and the control to focus. A
// key holding a control character; with rewrite on, no key or no model.
struct TextOutputProblem {
  enum class Field { apiKey, model };
  Field field = Field::apiKey;
  std::string caption;
  std::string text;
};
std::optional<TextOutputProblem> textOutputProblem(const TextOutputEntries& entries);

// Every text made one line; the key trimmed at both ends; the built-in
// instruction stored as the empty one.
void applyTextOutputEntries(const TextOutputEntries& entries, core::TextOutputSettings& textOutput,
                            core::RewriteSettings& rewrite);

// The list the model choice starts with: the stored model alone, or nothing.
std::vector<injection::OpenRouterModel> initialModelList(const std::string& initialModel);
// A fetched list, with the stored model in front when the list lacks it.
std::vector<injection::OpenRouterModel> withStoredModel(std::vector<injection::OpenRouterModel> fetched,
                                                        const std::string& initialModel);
// The entry to select: the stored model, else the first; -1 for an empty list.
int modelSelectionFor(const std::vector<injection::OpenRouterModel>& models, const std::string& initialModel);

// The line under the model list: before any refresh, after one that listed
// `count` models, and after one that failed (status 0: not reached, through
// the proxy or not, with the HTTP client's text; 200: an empty list; else
// the refusal).
inline constexpr std::string_view kModelListHint = "Press Refresh to list the models OpenRouter offers.";
std::string modelListCountText(std::size_t count);
std::string modelListFailureText(const core::HttpResponse& response);

}  // namespace velquarin::app
