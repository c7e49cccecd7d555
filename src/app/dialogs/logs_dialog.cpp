/*
 * A modal wxWidgets dialog that edits the diagnostics log settings. It shows the log folder with a
 * Browse button, one keep-for choice per log kind, and, when this run has a store, this run's file
 * stamp with an Open folder button. runLogsDialog builds the dialog on the stack, shows it
 * modally, and only on OK calls apply, which gathers the controls into LogsEntries and leaves the
 * conversion to applyLogsEntries. Every control carries a window name from logs_dialog_names, so
 * tests can find it.
 */
#include "app/dialogs/logs_dialog.h"

#include <array>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "app/dialogs/dialog_controls.h"
#include "app/dialogs/logs_form.h"
#include "core/log_kind.h"

namespace velquarin::app {
namespace {

namespace names = logs_dialog_names;

wxString fromPath(const std::filesystem::path& path) { return fromUtf8(path.string()); }

// The controls are created with the dialog as their parent, so wxWidgets destroys them with it;
// the pointers kept here do not own them.
class LogsDialog : public wxDialog {
 public:
  LogsDialog(wxWindow* parent, const core::LogSettings& logs, std::filesystem::path currentRoot, std::string runStamp);
  ~LogsDialog() override = default;

  void apply(core::LogSettings& logs) const;

 private:
  void onBrowse(wxCommandEvent& event);
  void onOpenFolder(wxCommandEvent& event);

  std::filesystem::path currentRoot;
  std::string runStamp;
  wxTextCtrl* folderText = nullptr;
  // Indexed by LogKind value; the constructor fills every slot, and apply reads them back in the
  // same order.
  std::array<wxChoice*, core::kLogKindCount> keepChoices{};
};

LogsDialog::LogsDialog(wxWindow* parent, const core::LogSettings& logs, std::filesystem::path root, std::string stamp)
    : wxDialog(parent, wxID_ANY, "Logs"), currentRoot(std::move(root)), runStamp(std::move(stamp)) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY,
                              "One folder per kind, and one file per run inside it, named for\n"
                              "the moment it was created. Anything past its keep-for is deleted\n"
                              "the next time Velquarin starts."),
             0, wxALL, 12);
  addLabel(this, sizer, "Folder:");
  auto* folderRow = new wxBoxSizer(wxHORIZONTAL);
  // The field starts from shownLogFolder: the stored folder, or the default root when none is
  // stored.
  folderText = new wxTextCtrl(this, wxID_ANY, fromUtf8(shownLogFolder(logs)), wxDefaultPosition, wxSize(460, -1), 0,
                              wxDefaultValidator, names::folder);
  folderRow->Add(folderText, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  folderRow->Add(new wxButton(this, DialogControlId::browse, "Browse..."), 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(folderRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);

  // The cast assumes log kinds are numbered 0 to kLogKindCount-1, the same indices that
  // keepChoices and keepSelections use.
  for (std::size_t k = 0; k < core::kLogKindCount; ++k) {
    const auto kind = static_cast<core::LogKind>(k);
    addLabel(this, sizer, std::string(core::logKindCaption(kind)));
    auto* choice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator,
                                std::string(names::keepForPrefix) + std::string(core::logKindId(kind)));
    // The append order is the KeepFor value order: applyLogsEntries casts a selection index
    // straight to KeepFor, and keepForSelection casts back, so reordering these entries would
    // store the wrong keep-for.
    for (auto keep : {core::KeepFor::Off, core::KeepFor::OneDay, core::KeepFor::SevenDays, core::KeepFor::OneMonth}) {
      choice->Append(fromUtf8(std::string(core::keepForLabel(keep))));
    }
    choice->SetSelection(keepForSelection(logs.keepFor[kind]));
    swallowWheel(choice);
    sizer->Add(choice, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    addHint(this, sizer, std::string(core::logKindDescription(kind)));
    keepChoices[k] = choice;
  }

  // The run row and the change note appear only when this run writes to a store.
  if (!currentRoot.empty()) {
    auto* runRow = new wxBoxSizer(wxHORIZONTAL);
    runRow->Add(new wxStaticText(this, wxID_ANY, fromUtf8(runFilesText(runStamp)), wxDefaultPosition, wxDefaultSize, 0,
                                 names::runFiles),
                1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    runRow->Add(new wxButton(this, DialogControlId::openFolder, "Open folder"), 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(runRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    // OK replaces the store at once; only the log file is chosen at start-up.
    addHint(this, sizer,
            "A change applies at once to utterance metrics, transcripts, words and phrases;\n"
            "the diagnostics log keeps this run's file until Velquarin starts again.")
        ->SetName(names::changeNote);
  }

  // The standard buttons carry wxID_OK and wxID_CANCEL, and wxDialog's default handlers end
  // ShowModal with those ids.
  sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 12);
  SetSizer(sizer);
  placeOnScreen(this);
  // Handlers are bound by id, matching the ids given to the Browse and Open folder buttons above.
  Bind(wxEVT_BUTTON, &LogsDialog::onBrowse, this, DialogControlId::browse);
  Bind(wxEVT_BUTTON, &LogsDialog::onOpenFolder, this, DialogControlId::openFolder);
}

void LogsDialog::onBrowse(wxCommandEvent&) {
  // The picker starts at the nearest existing folder of whatever is typed now, not the stored
  // setting.
  const std::filesystem::path start = browseStart(toUtf8(folderText->GetValue()));
  wxDirDialog picker(this, "Where Velquarin leaves its logs", fromPath(start),
                     wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  // Picking a folder only fills the field; nothing reaches the settings until the dialog's OK.
  if (picker.ShowModal() == wxID_OK) folderText->SetValue(picker.GetPath());
}

// Opens the folder this run writes to, or its parent when that folder is missing; edits in the
// field do not change where it goes.
void LogsDialog::onOpenFolder(wxCommandEvent&) { wxLaunchDefaultApplication(fromPath(folderToOpen(currentRoot))); }

// Stores the trimmed field text and every choice's selection, and returns with logs untouched when
// nothing is selected.
void LogsDialog::apply(core::LogSettings& logs) const {
  LogsEntries entries;
  entries.folder = toUtf8(folderText->GetValue());
  for (std::size_t k = 0; k < core::kLogKindCount; ++k) entries.keepSelections[k] = selectionOf(keepChoices[k]);
  applyLogsEntries(entries, logs);
}

}  // namespace

bool runLogsDialog(core::LogSettings& logs, const std::filesystem::path& currentRoot, const std::string& runStamp,
                   wxWindow* parent) {
  LogsDialog dialog(parent, logs, currentRoot, runStamp);
  // Cancel or closing the window returns before apply, so `logs` is left exactly as it came in.
  if (dialog.ShowModal() != wxID_OK) return false;
  dialog.apply(logs);
  return true;
}

}  // namespace velquarin::app
