// Small toolkit helpers the three settings dialogs share: UTF-8 at the
// toolkit edge, the swallowed mouse wheel, labelled rows, the message box a
// dialog shows when OK finds something to mend, and the layout that keeps a
// dialog inside the screen: pages that scroll when the screen is short, the
// dialog's place on it, and status texts that wrap to their page.
#pragma once

#include <string>
#include <vector>

#include <wx/choice.h>
#include <wx/ctrlsub.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>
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

// A page of rows: as big as its rows, or, on a screen with too little room
// for them, as tall as there is room for, its rows scrolled up and down.
wxWindow* newPage(wxWindow* parent);

// Sizes `dialog` to its rows within the work area of its screen (the screen
// less its panels) and centres it there; pages with more rows than that room
// holds scroll. The program's first dialog is placed again once the window
// manager has framed it, since only then is the frame's size known.
void placeOnScreen(wxTopLevelWindow* dialog);

// Grows the dialog when its rows need more room than it has, never past the
// work area: there its pages scroll instead, and a dialog that grows past the
// work area's edge moves back inside it. It never shrinks, so that the
// dialog keeps its size while the user works in it.
void growToRows(wxWindow* dialog);

// A text wrapped to the width of its page, less the room kept in its row
// for a control in front of it, and wrapped again whenever the page's width
// changes. It never widens its page; when it needs more lines than there is
// room for, the dialog grows (growToRows).
class WrappedText : public wxStaticText {
 public:
  WrappedText(wxWindow* page, const char* name);

  // Shows `label` (as text: an "&" is shown, not taken as a mnemonic).
  void show(const wxString& label, int besideWidth = 0);

 private:
  int widthForLines();
  void wrap();
  void onPageSize(wxSizeEvent& event);

  wxString label_;
  int besideWidth_ = 0;
  int wrappedTo_ = -1;
};

// The width a text between the 12-pixel margins of `page` may take: the
// page's, or, before it is laid out, the widest rows' of it and of the pages
// beside it in its notebook.
int textWidthOn(wxWindow* page);

// Selects the notebook page that holds `control`, if it sits on one.
void showPageOf(wxWindow* control);

}  // namespace velquarin::app
