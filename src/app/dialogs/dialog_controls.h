// Small toolkit helpers the three settings dialogs share: UTF-8 at the
// toolkit edge, the swallowed mouse wheel, labelled rows and the message box
// a dialog shows when OK finds something to mend.
#pragma once

#include <string>
#include <vector>

#include <wx/choice.h>
#include <wx/ctrlsub.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include "stt/engine_catalog.h"

namespace velquarin::app {

// The dialog controls with ids of their own.
enum DialogControlId : int {
  browse = 6900,
  openFolder = 6901,
  refreshModels = 6950,
  rewriteEnabled = 6951,
};

inline wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
inline std::string toUtf8(const wxString& text) { return text.utf8_string(); }

// Rolling the wheel over the control changes nothing: the event stops here.
void swallowWheel(wxWindow* control);

// A static label with 12-pixel margins left and right.
wxStaticText* addLabel(wxWindow* page, wxSizer* sizer, const std::string& label);

// A label, then a text field of `size` showing `value`, stretched, with
// 12-pixel margins left, right and below.
wxTextCtrl* addFieldRow(wxWindow* page, wxSizer* sizer, const std::string& label, const std::string& value,
                        const wxSize& size, const char* name, long style = 0);

// A plain text with 12-pixel margins left, right and below.
wxStaticText* addHint(wxWindow* page, wxSizer* sizer, const std::string& text);

// Replaces the items with the rows' labels and selects rowIndexOf(rows, id).
void fillChoice(wxItemContainer* control, const std::vector<stt::CatalogChoice>& rows, const std::string& id);

// The selection of a choice or combo, -1 when there is none.
int selectionOf(const wxItemContainerImmutable* control);

// A modal message box owned by `owner`: OK button, exclamation icon.
void showProblem(wxWindow* owner, const std::string& caption, const std::string& text);

// Sets `text`'s label wrapped to `width` pixels, lays its page out again (a
// page whose size stays the same is not laid out by its dialog) and grows
// the dialog when the page needs more room. Never shrinks the dialog.
void showWrapped(wxStaticText* text, const wxString& label, int width);

// The width a text between the 12-pixel margins of `page` may take.
int textWidthOn(wxWindow* page);

// Selects the notebook page that holds `control`, if it sits on one.
void showPageOf(wxWindow* control);

}  // namespace velquarin::app
