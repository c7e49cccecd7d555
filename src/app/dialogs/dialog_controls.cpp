#include "app/dialogs/dialog_controls.h"

#include <wx/msgdlg.h>

#include "app/dialogs/language_choices.h"

namespace velquarin::app {

void swallowWheel(wxWindow* control) {
  if (control) control->Bind(wxEVT_MOUSEWHEEL, [](wxMouseEvent&) {});
}

wxStaticText* addLabel(wxWindow* page, wxSizer* sizer, const std::string& label) {
  auto* text = new wxStaticText(page, wxID_ANY, fromUtf8(label));
  sizer->Add(text, 0, wxLEFT | wxRIGHT, 12);
  return text;
}

wxTextCtrl* addFieldRow(wxWindow* page, wxSizer* sizer, const std::string& label, const std::string& value,
                        const wxSize& size, const char* name, long style) {
  addLabel(page, sizer, label);
  auto* field = new wxTextCtrl(page, wxID_ANY, fromUtf8(value), wxDefaultPosition, size, style, wxDefaultValidator,
                               name);
  sizer->Add(field, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
  return field;
}

wxStaticText* addHint(wxWindow* page, wxSizer* sizer, const std::string& text) {
  auto* hint = new wxStaticText(page, wxID_ANY, fromUtf8(text));
  sizer->Add(hint, 0, wxLEFT | wxRIGHT | wxBOTTOM, 12);
  return hint;
}

void fillChoice(wxItemContainer* control, const std::vector<stt::CatalogChoice>& rows, const std::string& id) {
  control->Clear();
  for (const stt::CatalogChoice& row : rows) control->Append(fromUtf8(row.label));
  if (!rows.empty()) control->SetSelection(static_cast<int>(rowIndexOf(rows, id)));
}

int selectionOf(const wxItemContainerImmutable* control) {
  if (!control) return -1;
  const int selection = control->GetSelection();
  return selection == wxNOT_FOUND ? -1 : selection;
}

void showProblem(wxWindow* owner, const std::string& caption, const std::string& text) {
  wxMessageBox(fromUtf8(text), fromUtf8(caption), wxOK | wxICON_EXCLAMATION, owner);
}

}  // namespace velquarin::app
