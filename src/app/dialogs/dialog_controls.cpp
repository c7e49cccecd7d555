#include "app/dialogs/dialog_controls.h"

#include <algorithm>

#include <wx/arrstr.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/toplevel.h>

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

namespace {

// Breaks `text` into lines no wider than `width` in `window`'s font, at
// blanks; a word wider than a line (a host name) is cut where it reaches the
// edge. The toolkit's own wrapping leaves such a word, and the rest of its
// line, running past the edge.
wxString wrapToWidth(const wxWindow* window, const wxString& text, int width) {
  const auto fits = [&](const wxString& piece) { return window->GetTextExtent(piece).x <= width; };
  wxString wrapped;
  const wxArrayString paragraphs = wxSplit(text, '\n', '\0');
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) wrapped += '\n';
    wxString line;
    for (wxString word : wxSplit(paragraphs[p], ' ', '\0')) {
      const wxString joined = line.empty() ? word : line + ' ' + word;
      if (fits(joined)) {
        line = joined;
        continue;
      }
      if (!line.empty()) wrapped += line + '\n';
      while (word.length() > 1 && !fits(word)) {
        std::size_t cut = 1;
        while (cut + 1 < word.length() && fits(word.Left(cut + 1))) ++cut;
        wrapped += word.Left(cut) + '\n';
        word = word.Mid(cut);
      }
      line = word;
    }
    wrapped += line;
  }
  return wrapped;
}

}  // namespace

void showWrapped(wxStaticText* text, const wxString& label, int width) {
  // As text: an "&" in a provider's message is shown, not taken as a mnemonic.
  text->SetLabelText(width > 0 ? wrapToWidth(text, label, width) : label);
  wxWindow* page = text->GetParent();
  wxWindow* dialog = wxGetTopLevelParent(text);
  if (dialog && dialog->GetSizer()) {
    const wxSize needed = dialog->GetSizer()->ComputeFittingWindowSize(dialog);
    const wxSize now = dialog->GetSize();
    if (needed.x > now.x || needed.y > now.y) {
      dialog->SetSize(std::max(needed.x, now.x), std::max(needed.y, now.y));
    }
    dialog->Layout();
  }
  if (page) page->Layout();
}

int textWidthOn(wxWindow* page) {
  // A page the notebook has not shown yet may not have its size.
  int width = page->GetClientSize().x;
  if (page->GetSizer()) width = std::max(width, page->GetSizer()->GetMinSize().x);
  return width - 24;
}

void showPageOf(wxWindow* control) {
  for (wxWindow* page = control; page && page->GetParent(); page = page->GetParent()) {
    if (auto* notebook = dynamic_cast<wxNotebook*>(page->GetParent())) {
      const int index = notebook->FindPage(page);
      if (index != wxNOT_FOUND) notebook->SetSelection(static_cast<std::size_t>(index));
      return;
    }
  }
}

}  // namespace velquarin::app
