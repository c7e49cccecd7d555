/*
 * Builds and runs the modal settings dialog for one speech engine, with every row taken from the
 * engine's catalog entry and every rule left to the engine_form functions. The constructor lays
 * out a Basic page, and an Advanced page in a notebook when there is anything for it, then shows
 * the language status once the rows have set the page width. The language combo is filled from the
 * static list for the current model or from the provider's list; opening its dropdown starts a
 * provider listing whose answer replaces the rows. OK reads the controls into an EngineEntries and
 * keeps the dialog open on a problem, and runEngineDialog saves only after OK.
 */
#include "app/dialogs/engine_dialog.h"

#include <string>
#include <utility>
#include <vector>

#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "app/dialogs/dialog_controls.h"
#include "app/dialogs/engine_form.h"
#include "app/dialogs/language_choices.h"
#include "app/dialogs/provider_languages.h"

namespace velquarin::app {
namespace {

namespace names = engine_dialog_names;

constexpr int kFieldWidth = 420;
constexpr int kMargin = 12;
constexpr int kIndicatorGap = 6;

// Queues the call onto the application's event loop, so it runs later on the GUI thread; with no
// application object the call is dropped. The listing member is constructed with this function.
void postToGui(std::function<void()> call) {
  if (wxTheApp) wxTheApp->CallAfter(std::move(call));
}

class EngineDialog : public wxDialog {
 public:
  EngineDialog(wxWindow* parent, stt::EngineInfo info, const stt::EngineOptions& options);
  ~EngineDialog() override;

  void save(stt::EngineOptions& options);

 private:
  // A check box and the bool member of EngineOptions it stands for; readEntries pairs them so that
  // applyEngineEntries can write any switch through the member pointer. The pointer is null for a
  // feature row that has no option.
  struct SwitchBox {
    wxCheckBox* box = nullptr;
    bool stt::EngineOptions::*option = nullptr;
  };

  void addBasic(wxWindow* page, wxSizer* sizer, const stt::EngineOptions& options);
  void addAdvanced(wxWindow* page, wxSizer* sizer, const stt::EngineOptions& options);
  wxTextCtrl* addTextRow(wxWindow* page, wxSizer* sizer, const std::string& label, const std::string& value,
                         const char* name, long style = 0);
  wxChoice* addChoiceRow(wxWindow* page, wxSizer* sizer, const std::string& label,
                         const std::vector<stt::CatalogChoice>& rows, const std::string& selectId, const char* name);
  wxComboBox* addLanguageRow(wxWindow* page, wxSizer* sizer, const std::string& label);
  wxTextCtrl* addPromptRow(wxWindow* page, wxSizer* sizer, const std::string& label, const std::string& value);

  EngineEntries readEntries();
  void onOk(wxCommandEvent& event);

  // The language row.
  std::string currentModel() const;
  void rememberLanguage();
  void refreshLanguages();
  void languageStatus();
  void askProvider();
  void onProviderAnswer(ProviderLanguages result);

  stt::EngineInfo info;
  LanguageRows languageRows;
  // The language code kept across refills of the combo; empty stands for the auto-detect row.
  std::string selectedLanguage;
  // The model the dialog opened with, used whenever no model row is selected.
  std::string initialModel;
  // The provider's answered list; while it is empty the static list is shown and a dropdown may
  // ask again.
  LanguageRows providerRows;
  std::string providerError;
  // True from the start of a listing until its answer, so a second dropdown starts no second
  // listing.
  bool asking = false;
  bool laidOut = false;  // the status line waits for the page's rows
  wxTextCtrl* keyText = nullptr;
  wxTextCtrl* extraText = nullptr;
  wxChoice* extraChoice = nullptr;
  wxChoice* modelChoice = nullptr;
  wxComboBox* languageCombo = nullptr;
  wxChoice* gpuChoice = nullptr;
  wxSpinCtrlDouble* temperatureSpin = nullptr;
  wxTextCtrl* promptText = nullptr;
  WrappedText* statusText = nullptr;
  wxActivityIndicator* indicator = nullptr;
  std::vector<SwitchBox> switchBoxes;
  // Last, so that it is cancelled and joined before anything else goes.
  ProviderListing listing{postToGui};
};

EngineDialog::EngineDialog(wxWindow* parent, stt::EngineInfo engineInfo, const stt::EngineOptions& options)
    : wxDialog(parent, wxID_ANY, fromUtf8(engineDialogTitle(engineInfo))),
      info(std::move(engineInfo)),
      initialModel(options.model) {
  auto* dialogSizer = new wxBoxSizer(wxVERTICAL);
  // An engine with nothing for the Advanced page shows its Basic page alone.
  auto* notebook = hasAdvancedPage(info, options.gpuMode) ? new wxNotebook(this, wxID_ANY) : nullptr;

  // Without a notebook the Basic page is a child of the dialog itself.
  wxWindow* basic = newPage(notebook ? static_cast<wxWindow*>(notebook) : this);
  auto* basicSizer = new wxBoxSizer(wxVERTICAL);
  addBasic(basic, basicSizer, options);
  basic->SetSizer(basicSizer);
  if (notebook) {
    notebook->AddPage(basic, "Basic", true);
    wxWindow* advanced = newPage(notebook);
    auto* advancedSizer = new wxBoxSizer(wxVERTICAL);
    addAdvanced(advanced, advancedSizer, options);
    advanced->SetSizer(advancedSizer);
    notebook->AddPage(advanced, "Advanced", false);
    dialogSizer->Add(notebook, 1, wxEXPAND | wxALL, 12);
  } else {
    // The rows keep their own margins, in line with the buttons below.
    dialogSizer->Add(basic, 1, wxEXPAND);
  }
  dialogSizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  SetSizer(dialogSizer);
  // The other rows set the page's width; the status line then wraps to it,
  // before the dialog takes its size.
  laidOut = true;
  // The first refreshLanguages, called from addBasic, met laidOut false and set no text; this call
  // fills the status line for the first time.
  languageStatus();
  placeOnScreen(this);
  // onOk runs before the dialog's default OK handling, which only its event.Skip lets through.
  Bind(wxEVT_BUTTON, &EngineDialog::onOk, this, wxID_OK);
}

// The destructor body runs before any member is destroyed, so the listing is stopped while every
// control onProviderAnswer touches still exists.
EngineDialog::~EngineDialog() { listing.stop(); }

void EngineDialog::addBasic(wxWindow* page, wxSizer* sizer, const stt::EngineOptions& options) {
  // The signup link takes the top margin; without one a 12-pixel spacer keeps the first row at the
  // same height.
  if (!info.signupText.empty()) {
    auto* link = new wxHyperlinkCtrl(page, wxID_ANY, fromUtf8(info.signupText), fromUtf8(info.signupUrl));
    sizer->Add(link, 0, wxALL, 12);
  } else {
    sizer->AddSpacer(12);
  }
  // Only non-local engines get a key row; its presence is what makes readEntries set apiKey, and
  // so what makes OK check it.
  if (!stt::isLocalEngine(info.kind)) {
    keyText = addTextRow(page, sizer, "API key (required):", options.apiKey, names::apiKey, wxTE_PASSWORD);
  }
  // Without a model row, currentModel falls back to initialModel.
  if (!info.models.empty()) {
    modelChoice = addChoiceRow(page, sizer, "Model:", info.models, options.model, names::model);
  }
  languageCombo = addLanguageRow(page, sizer, "Language:");

  auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
  statusText = new WrappedText(page, names::status);
  // As tall as a line of the status, so that the row keeps its height.
  const int lineHeight = statusText->GetCharHeight();
  indicator =
      new wxActivityIndicator(page, wxID_ANY, wxDefaultPosition, wxSize(lineHeight, lineHeight), 0, names::indicator);
  // Hidden until askProvider shows it; while shown, its width and the gap are kept free in front
  // of the status text.
  indicator->Hide();
  statusRow->Add(indicator, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kIndicatorGap);
  statusRow->Add(statusText, 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(statusRow, 0, wxLEFT | wxRIGHT | wxBOTTOM, kMargin);

  if (modelChoice) {
    // A new model may have its own language list: the chosen code is saved first, the provider's
    // list for the old model is dropped, and the static list for the new one is shown, so the next
    // dropdown asks the provider again. Skip lets the event go on to other handlers.
    modelChoice->Bind(wxEVT_CHOICE, [this](wxCommandEvent& event) {
      event.Skip();
      rememberLanguage();
      providerRows.clear();
      refreshLanguages();
    });
  }
  // The provider is asked only when the user opens the list, not when the dialog opens.
  languageCombo->Bind(wxEVT_COMBOBOX_DROPDOWN, [this](wxCommandEvent& event) {
    event.Skip();
    askProvider();
  });
  // Set before the first fill so that fillChoice selects the stored language, or the auto-detect
  // row when the code is empty and the engine has one.
  selectedLanguage = options.language;
  refreshLanguages();

  if (!info.promptLabel.empty()) promptText = addPromptRow(page, sizer, info.promptLabel, options.prompt);
  if (info.hasLive) {
    auto* live = new wxCheckBox(page, wxID_ANY, fromUtf8(liveSwitchLabel(info.kind)));
    live->SetValue(options.live);
    switchBoxes.push_back({live, &stt::EngineOptions::live});
    sizer->Add(live, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
  }
}

void EngineDialog::addAdvanced(wxWindow* page, wxSizer* sizer, const stt::EngineOptions& options) {
  sizer->AddSpacer(12);
  if (!info.extraLabel.empty()) {
    // Both forms of the provider field end up in options.endpoint: the text as typed, or the
    // chosen row's id.
    if (info.extraChoices.empty()) {
      extraText = addTextRow(page, sizer, info.extraLabel, options.endpoint, names::endpoint);
    } else {
      extraChoice = addChoiceRow(page, sizer, info.extraLabel, info.extraChoices, options.endpoint, names::region);
    }
  }
  if (offersGpuChoice(info, options.gpuMode)) {
    // The stored mode becomes the row id, so mode 2 selects "No (CPU only)" at index 2;
    // readEntries later takes that index back as the mode.
    gpuChoice = addChoiceRow(page, sizer, "CUDA:", gpuChoices(), std::to_string(options.gpuMode), names::gpu);
    if (const std::string note = gpuChoiceNote(); !note.empty()) {
      auto* text =
          new wxStaticText(page, wxID_ANY, fromUtf8(note), wxDefaultPosition, wxDefaultSize, 0, names::gpuNote);
      // Wrapped once to the fixed field width, unlike the status line, which rewraps to its page.
      text->Wrap(kFieldWidth);
      sizer->Add(text, 0, wxLEFT | wxRIGHT | wxBOTTOM, kMargin);
    }
  }
  if (info.hasTemperature) {
    addLabel(page, sizer, "Temperature (0 = deterministic):");
    // Limited to 0.0 to 1.0, stepping by 0.1.
    temperatureSpin = new wxSpinCtrlDouble(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                           wxSP_ARROW_KEYS, 0.0, 1.0, options.temperature, 0.1, names::temperature);
    sizer->Add(temperatureSpin, 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
    swallowWheel(temperatureSpin);
  }
  for (const stt::FeatureRow& row : info.features) {
    auto* box = new wxCheckBox(page, wxID_ANY, fromUtf8(row.label));
    // A row with a null option shows unchecked; it still goes into switchBoxes, and
    // applyEngineEntries skips it.
    box->SetValue(row.option && options.*row.option);
    switchBoxes.push_back({box, row.option});
    sizer->Add(box, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
  }
}

wxTextCtrl* EngineDialog::addTextRow(wxWindow* page, wxSizer* sizer, const std::string& label, const std::string& value,
                                     const char* name, long style) {
  return addFieldRow(page, sizer, label, value, wxSize(kFieldWidth, -1), name, style);
}

wxTextCtrl* EngineDialog::addPromptRow(wxWindow* page, wxSizer* sizer, const std::string& label,
                                       const std::string& value) {
  // A multi-line box 108 pixels tall; applyEngineEntries turns its line breaks into blanks.
  return addFieldRow(page, sizer, label, value, wxSize(kFieldWidth, 108), names::prompt, wxTE_MULTILINE);
}

wxChoice* EngineDialog::addChoiceRow(wxWindow* page, wxSizer* sizer, const std::string& label,
                                     const std::vector<stt::CatalogChoice>& rows, const std::string& selectId,
                                     const char* name) {
  addLabel(page, sizer, label);
  auto* choice =
      new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, name);
  fillChoice(choice, rows, selectId);
  sizer->Add(choice, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  swallowWheel(choice);
  return choice;
}

wxComboBox* EngineDialog::addLanguageRow(wxWindow* page, wxSizer* sizer, const std::string& label) {
  addLabel(page, sizer, label);
  // Read-only, so only a listed row can be chosen and its index maps into languageRows; a combo
  // rather than a choice, for the dropdown event askProvider hangs on.
  auto* combo = new wxComboBox(page, wxID_ANY, wxString(), wxDefaultPosition, wxSize(kFieldWidth, -1), 0, nullptr,
                               wxCB_READONLY, wxDefaultValidator, names::language);
  // Aligned with the other fields; the status line follows closely below.
  sizer->Add(combo, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
  sizer->AddSpacer(6);
  swallowWheel(combo);
  return combo;
}

// Only rows that exist set their optional fields; rememberLanguage runs first so the combo's
// current pick reaches selectedLanguage, and a combo with no selection keeps the last remembered
// code.
EngineEntries EngineDialog::readEntries() {
  EngineEntries entries;
  if (keyText) entries.apiKey = toUtf8(keyText->GetValue());
  if (extraText) entries.endpoint = toUtf8(extraText->GetValue());
  entries.extraSelection = selectionOf(extraChoice);
  entries.modelSelection = selectionOf(modelChoice);
  rememberLanguage();
  entries.language = selectedLanguage;
  entries.gpuSelection = selectionOf(gpuChoice);
  if (temperatureSpin) entries.temperature = temperatureSpin->GetValue();
  if (promptText) entries.prompt = toUtf8(promptText->GetValue());
  for (const SwitchBox& entry : switchBoxes) entries.switches.emplace_back(entry.option, entry.box->GetValue());
  return entries;
}

void EngineDialog::onOk(wxCommandEvent& event) {
  // The entries are read afresh here and again in save, so what OK checks is what save writes.
  if (const auto problem = checkEngineEntries(info, readEntries())) {
    showProblem(this, problem->caption, problem->text);
    // Any problem not about the key is about the free-text provider field; when that row is
    // absent, nothing is focused.
    wxTextCtrl* field = problem->field == EntryProblem::Field::apiKey ? keyText : extraText;
    if (field) {
      // The resource name sits on the Advanced page: show it before focusing.
      showPageOf(field);
      field->SetFocus();
    }
    return;
  }
  // Skip passes the event on to the dialog's default OK handling, which ends the modal loop with
  // wxID_OK.
  event.Skip();
}

void EngineDialog::save(stt::EngineOptions& options) { applyEngineEntries(info, readEntries(), options); }

// The id of the selected model row; with no model row or no selection, the model the dialog opened
// with.
std::string EngineDialog::currentModel() const {
  const int selection = selectionOf(modelChoice);
  if (selection >= 0 && static_cast<std::size_t>(selection) < info.models.size()) {
    return info.models[static_cast<std::size_t>(selection)].id;
  }
  return initialModel;
}

// Copies the combo's pick into selectedLanguage before a refill replaces languageRows; a selection
// of -1 leaves the remembered code unchanged.
void EngineDialog::rememberLanguage() {
  const int selection = selectionOf(languageCombo);
  if (selection >= 0 && static_cast<std::size_t>(selection) < languageRows.size()) {
    selectedLanguage = languageRows[static_cast<std::size_t>(selection)].id;
  }
}

void EngineDialog::refreshLanguages() {
  // Provider rows, once answered, take the place of the static list for the engine and model.
  LanguageRows rows = providerRows.empty() ? staticLanguages(info.kind, currentModel()) : providerRows;
  // The auto-detect row goes last with an empty code, so an empty selectedLanguage selects it:
  // three provider languages plus this row give four items.
  if (!info.autoDetectLabel.empty()) rows.push_back({info.autoDetectLabel, ""});
  languageRows = std::move(rows);
  fillChoice(languageCombo, languageRows, selectedLanguage);
  languageStatus();
}

void EngineDialog::languageStatus() {
  LanguageListState state;
  state.source = languageSource(info.kind);
  // The auto-detect row is not a language: with four rows and an auto-detect label, shownLanguages
  // is 3.
  state.shownLanguages = languageRows.size() - (info.autoDetectLabel.empty() ? 0 : 1);
  state.providerLanguages = providerRows.size();
  state.providerError = providerError;
  state.asking = asking;
  // Before the constructor sets laidOut, no text is shown, so the status does not wrap to a page
  // that has no width yet.
  if (!laidOut) return;
  // While the indicator spins, the text keeps clear of it.
  statusText->show(fromUtf8(languageStatusText(state)),
                   indicator->IsShown() ? indicator->GetSize().x + kIndicatorGap : 0);
}

void EngineDialog::askProvider() {
  // Asks only for engines whose languages come from the provider, never while a listing runs, and
  // not again once a list has arrived.
  if (languageSource(info.kind) != LanguageSource::provider || asking || !providerRows.empty()) return;
  asking = true;
  // The last error is cleared so that the status shows the listing in progress instead.
  providerError.clear();
  indicator->Show();
  indicator->Start();
  languageStatus();
  // The key and provider field are taken as they stand in the controls now, not as saved, so a key
  // typed a moment ago is used.
  listing.start(info.kind, listingOptions(info, readEntries(), initialModel),
                [this](ProviderLanguages result) { onProviderAnswer(std::move(result)); });
}

void EngineDialog::onProviderAnswer(ProviderLanguages result) {
  // asking is cleared in both outcomes, so after an error the next dropdown tries again.
  asking = false;
  indicator->Stop();
  indicator->Hide();
  if (result.ok) {
    // Saved before the refill so the chosen code carries over into the provider's list.
    rememberLanguage();
    providerRows = std::move(result.languages);
    refreshLanguages();
  } else {
    // providerRows stays empty, so the static list stays shown beside the error.
    providerError = result.error;
    languageStatus();
  }
}

}  // namespace

bool runEngineDialog(stt::EngineKind kind, stt::EngineOptions& options, wxWindow* parent) {
  // The dialog lives on the stack; its destructor stops the listing whether OK or Cancel closed
  // it.
  EngineDialog dialog(parent, stt::describeEngine(kind), options);
  if (dialog.ShowModal() != wxID_OK) return false;
  // save rereads the controls, which still exist after ShowModal returns.
  dialog.save(options);
  return true;
}

}  // namespace velquarin::app
