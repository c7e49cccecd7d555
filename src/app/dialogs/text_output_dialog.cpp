/*
 * Builds the modal dialog that edits text shaping and the OpenRouter rewrite on two notebook
 * pages, and leaves checks and conversions to the form functions. The constructor fills the
 * controls from the two records and starts the model choice with only the stored model; Refresh
 * replaces that list with one fetched over HTTP, keeping the stored model in it. OK reads the
 * controls into a TextOutputEntries, and a problem found there keeps the dialog open with the
 * right control focused; otherwise the event goes on and ends the modal loop. Only after ShowModal
 * returns OK does collect write the entries back into both records.
 */
#include "app/dialogs/text_output_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "app/dialogs/dialog_controls.h"
#include "app/dialogs/text_output_form.h"
#include "core/http_client.h"
#include "core/log.h"
#include "injection/text_shaping.h"

namespace velquarin::app {
namespace {

namespace names = text_output_names;

constexpr std::string_view kChannel = "textOutputDialog";
// Width in pixels of every field row; the -1 height lets each control take its own height, and the
// instruction box overrides it.
constexpr int kFieldWidth = 380;

// Child controls are owned by their wx parents; the pointers below stay null until the page
// builders run in the constructor, and every handler relies on them being set.
class TextOutputDialog : public wxDialog {
 public:
  TextOutputDialog(wxWindow* parent, const core::TextOutputSettings& textOutput, const core::RewriteSettings& rewrite);
  ~TextOutputDialog() override = default;

  // runTextOutputDialog calls this only after OK, so a cancelled dialog never touches the records.
  void collect(core::TextOutputSettings& textOutput, core::RewriteSettings& rewrite);

 private:
  void addShapingPage(wxWindow* page, wxSizer* sizer, const core::TextOutputSettings& textOutput);
  void addRewritePage(wxWindow* page, wxSizer* sizer, const core::RewriteSettings& rewrite);
  // Single-line rows share kFieldWidth; the multiline instruction calls addFieldRow directly to
  // get a taller box.
  wxTextCtrl* addTextRow(wxWindow* page, wxSizer* sizer, const std::string& label, const std::string& value,
                         const char* name, long style = 0) {
    return addFieldRow(page, sizer, label, value, wxSize(kFieldWidth, -1), name, style);
  }
  void updateRewriteControls();
  void fillModelChoice();
  void onRefreshModels(wxCommandEvent& event);
  void onOk(wxCommandEvent& event);
  void showModelStatus(const std::string& text);
  TextOutputEntries readEntries() const;

  wxTextCtrl* prefixText = nullptr;
  wxTextCtrl* suffixText = nullptr;
  wxChoice* caseChoice = nullptr;
  wxTextCtrl* removeText = nullptr;
  wxCheckBox* rewriteBox = nullptr;
  wxTextCtrl* keyText = nullptr;
  wxChoice* modelChoice = nullptr;
  wxButton* refreshButton = nullptr;
  WrappedText* modelStatus = nullptr;
  wxTextCtrl* instructionText = nullptr;
  wxCheckBox* appNameBox = nullptr;
  // Parallel to modelChoice's rows: row i shows models[i].label and selecting it picks
  // models[i].id, so fillModelChoice must rebuild the rows whenever this changes.
  std::vector<injection::OpenRouterModel> models;
  // The model stored when the dialog opened; every list keeps it and it is the preferred
  // selection, even after OpenRouter stops listing it.
  std::string initialModel;
};

TextOutputDialog::TextOutputDialog(wxWindow* parent, const core::TextOutputSettings& textOutput,
                                   const core::RewriteSettings& rewrite)
    : wxDialog(parent, wxID_ANY, "Text output"), initialModel(rewrite.model) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY,
                              "What happens to what you dictate, in this order:\n"
                              "shaping, then Rewrite, then shaping again, then the affixes."),
             0, wxALL, 12);
  auto* notebook = new wxNotebook(this, wxID_ANY);
  wxWindow* shaping = newPage(notebook);
  auto* shapingSizer = new wxBoxSizer(wxVERTICAL);
  addShapingPage(shaping, shapingSizer, textOutput);
  shaping->SetSizer(shapingSizer);
  // true makes the Text output page the one shown first; the Rewrite page is added unselected.
  notebook->AddPage(shaping, "Text output", true);
  wxWindow* rewritePage = newPage(notebook);
  auto* rewriteSizer = new wxBoxSizer(wxVERTICAL);
  addRewritePage(rewritePage, rewriteSizer, rewrite);
  rewritePage->SetSizer(rewriteSizer);
  notebook->AddPage(rewritePage, "Rewrite", false);
  sizer->Add(notebook, 1, wxEXPAND | wxLEFT | wxRIGHT, 12);
  // The standard sizer gives OK the id wxID_OK, which onOk is bound to below.
  sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 12);
  SetSizer(sizer);
  // Wrapped once the other rows have set the page's width, before the dialog
  // takes its size.
  showModelStatus(std::string(kModelListHint));
  placeOnScreen(this);

  // Binding by control id makes each handler fire only for its own control, not for every button
  // or checkbox event in the dialog.
  Bind(wxEVT_BUTTON, &TextOutputDialog::onRefreshModels, this, DialogControlId::refreshModels);
  Bind(
      wxEVT_CHECKBOX, [this](wxCommandEvent&) { updateRewriteControls(); }, DialogControlId::rewriteEnabled);
  Bind(wxEVT_BUTTON, &TextOutputDialog::onOk, this, wxID_OK);
  // Called once so the rewrite controls start disabled when rewrite was off in the settings; after
  // that the checkbox handler keeps them in step.
  updateRewriteControls();
}

// Builds the first page top to bottom and stores each control pointer for readEntries.
void TextOutputDialog::addShapingPage(wxWindow* page, wxSizer* sizer, const core::TextOutputSettings& textOutput) {
  sizer->AddSpacer(12);
  removeText = addTextRow(page, sizer, "Characters to remove:", textOutput.typedRemove, names::remove);
  addHint(page, sizer,
          "Type them one after another, with no separator \u2014 a comma here\n"
          "removes commas. Applies to the transcript, never to the affixes.");
  addLabel(page, sizer, "Case:");
  caseChoice = new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator,
                            names::typedCase);
  // The stored text goes through parseTypedCase and typedCaseName so it is matched against the
  // canonical names the rows' ids hold.
  fillChoice(caseChoice, typedCaseChoices(),
             std::string(injection::typedCaseName(injection::parseTypedCase(textOutput.typedCase))));
  sizer->Add(caseChoice, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  swallowWheel(caseChoice);
  prefixText = addTextRow(page, sizer, "Prefix (typed before):", textOutput.typedPrefix, names::prefix);
  suffixText = addTextRow(page, sizer, "Suffix (typed after):", textOutput.typedSuffix, names::suffix);
  addHint(page, sizer,
          "Spaces count. A single space as the suffix keeps consecutive\n"
          "dictations from running together.");
}

// Builds the rewrite controls; updateRewriteControls later enables or disables all of them except
// this checkbox and the status line.
void TextOutputDialog::addRewritePage(wxWindow* page, wxSizer* sizer, const core::RewriteSettings& rewrite) {
  sizer->AddSpacer(12);
  // The rewriteEnabled id is what ties this checkbox to the constructor's binding.
  rewriteBox = new wxCheckBox(page, DialogControlId::rewriteEnabled, "Rewrite what I dictate");
  rewriteBox->SetValue(rewrite.enabled);
  sizer->Add(rewriteBox, 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
  addHint(page, sizer,
          "A model corrects each sentence and Velquarin retypes it. What you\n"
          "dictate is sent to OpenRouter on your own key, and nothing is\n"
          "sent while this is off.");
  // wxTE_PASSWORD masks the key on screen; the value read back is the full text.
  keyText = addTextRow(page, sizer, "OpenRouter key:", rewrite.apiKey, names::apiKey, wxTE_PASSWORD);

  addLabel(page, sizer, "Model:");
  auto* modelRow = new wxBoxSizer(wxHORIZONTAL);
  modelChoice =
      new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, names::model);
  swallowWheel(modelChoice);
  refreshButton = new wxButton(page, DialogControlId::refreshModels, "Refresh");
  modelRow->Add(modelChoice, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  modelRow->Add(refreshButton, 0, wxALIGN_CENTER_VERTICAL);
  // In line with the fields above; the status follows closely below.
  sizer->Add(modelRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
  sizer->AddSpacer(6);
  modelStatus = new WrappedText(page, names::modelStatus);
  sizer->Add(modelStatus, 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
  // Until Refresh runs the choice holds only the stored model, or nothing when none was stored,
  // and in that case OK with rewrite on reports no model.
  models = initialModelList(initialModel);
  fillModelChoice();

  // An empty stored instruction shows the built-in text, and applyTextOutputEntries stores the
  // built-in text back as empty, so leaving it untouched keeps the setting empty.
  instructionText = addFieldRow(page, sizer, "Instruction:", shownInstruction(rewrite.instruction),
                                wxSize(kFieldWidth, 110), names::instruction, wxTE_MULTILINE);
  addHint(page, sizer,
          "This is what the model is told. Edit it, or clear the box to go\n"
          "back to the built-in one.");
  appNameBox = new wxCheckBox(page, wxID_ANY, "Tell the model which application I am typing into", wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, names::appName);
  appNameBox->SetValue(rewrite.sendAppName);
  sizer->Add(appNameBox, 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
  addHint(page, sizer,
          "Sends the program's name \u2014 \"code\" \u2014 and never what is in\n"
          "the window. Velquarin does not read the window.");
}

// The checkbox itself stays enabled so rewrite can be switched back on.
void TextOutputDialog::updateRewriteControls() {
  const bool on = rewriteBox->GetValue();
  for (wxWindow* control :
       std::initializer_list<wxWindow*>{keyText, modelChoice, refreshButton, instructionText, appNameBox}) {
    control->Enable(on);
  }
}

// Rebuilds every row and reselects the stored model, else the first row; a selection the user made
// before a Refresh is not carried over, and an empty list leaves nothing selected.
void TextOutputDialog::fillModelChoice() {
  modelChoice->Clear();
  for (const auto& model : models) modelChoice->Append(fromUtf8(model.label));
  const int selection = modelSelectionFor(models, initialModel);
  if (selection >= 0) modelChoice->SetSelection(selection);
}

// The request runs on the UI thread under a busy cursor, so the dialog does not respond until
// httpGet returns.
void TextOutputDialog::onRefreshModels(wxCommandEvent&) {
  wxBusyCursor busy;
  const core::HttpResponse response = core::httpGet(injection::openRouterModelsUrl(), {});
  // Any status but 200 is a failure, status 0 included for no connection; the current list and
  // selection are left as they were.
  if (response.status != 200) {
    core::logWarn(kChannel, "model list refused", core::logField("status", response.status),
                  core::logField("error", response.error));
    showModelStatus(modelListFailureText(response));
    return;
  }
  std::vector<injection::OpenRouterModel> fetched = injection::parseOpenRouterModels(response.body);
  // A 200 whose body parses to no model is treated as a failure too, and modelListFailureText
  // words status 200 as an empty listing.
  if (fetched.empty()) {
    core::logWarn(kChannel, "model list was empty");
    showModelStatus(modelListFailureText(response));
    return;
  }
  // The stored model goes in front if OpenRouter no longer lists it, so OK without a new pick
  // keeps it.
  models = withStoredModel(std::move(fetched), initialModel);
  fillModelChoice();
  core::logInfo(kChannel, "model list refreshed", core::logField("count", models.size()));
  // The count includes an inserted stored model: 40 fetched without it shows "41 models".
  showModelStatus(modelListCountText(models.size()));
}

// Settings and messages are UTF-8 std::strings, hence fromUtf8 on the way into the control.
void TextOutputDialog::showModelStatus(const std::string& text) { modelStatus->show(fromUtf8(text)); }

// Copies every control into plain values; caseSelection may be -1 with nothing chosen, which
// applyTextOutputEntries maps to the first case row.
TextOutputEntries TextOutputDialog::readEntries() const {
  TextOutputEntries entries;
  entries.prefix = toUtf8(prefixText->GetValue());
  entries.suffix = toUtf8(suffixText->GetValue());
  entries.remove = toUtf8(removeText->GetValue());
  entries.caseSelection = selectionOf(caseChoice);
  entries.rewriteEnabled = rewriteBox->GetValue();
  entries.apiKey = toUtf8(keyText->GetValue());
  entries.instruction = toUtf8(instructionText->GetValue());
  entries.sendAppName = appNameBox->GetValue();
  const int selection = selectionOf(modelChoice);
  // The bounds check covers -1 and any row past models; modelId then stays nullopt, which the OK
  // check reads as no model and applyTextOutputEntries reads as keeping the stored one.
  if (selection >= 0 && static_cast<std::size_t>(selection) < models.size()) {
    entries.modelId = models[static_cast<std::size_t>(selection)].id;
  }
  return entries;
}

// Runs before wx's own OK handling: returning without Skip keeps the dialog open, while Skip lets
// wx close it with wxID_OK.
void TextOutputDialog::onOk(wxCommandEvent& event) {
  if (const auto problem = textOutputProblem(readEntries())) {
    showProblem(this, problem->caption, problem->text);
    // No model means an empty list: Refresh is what fills it.
    wxWindow* field =
        problem->field == TextOutputProblem::Field::model ? static_cast<wxWindow*>(refreshButton) : keyText;
    // Both sit on the Rewrite page, which may not be the one in view.
    showPageOf(field);
    field->SetFocus();
    return;
  }
  event.Skip();
}

void TextOutputDialog::collect(core::TextOutputSettings& textOutput, core::RewriteSettings& rewrite) {
  applyTextOutputEntries(readEntries(), textOutput, rewrite);
}

}  // namespace

// The dialog lives on the stack, so its controls still exist when collect reads them after
// ShowModal returns.
bool runTextOutputDialog(core::TextOutputSettings& textOutput, core::RewriteSettings& rewrite, wxWindow* parent) {
  TextOutputDialog dialog(parent, textOutput, rewrite);
  if (dialog.ShowModal() != wxID_OK) return false;
  dialog.collect(textOutput, rewrite);
  return true;
}

}  // namespace velquarin::app
