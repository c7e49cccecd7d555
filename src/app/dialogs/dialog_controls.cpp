#include "app/dialogs/dialog_controls.h"

#include <algorithm>
#include <memory>

#include <wx/arrstr.h>
#include <wx/bookctrl.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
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
  auto* field =
      new wxTextCtrl(page, wxID_ANY, fromUtf8(value), wxDefaultPosition, size, style, wxDefaultValidator, name);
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

constexpr int kScrollStep = 12;
// A page that scrolls still shows this much of its rows.
constexpr int kShortestPage = 120;

// As big as its rows, unless its height is limited: then it scrolls them,
// with the scroll bar's width added so that no row is narrowed.
class DialogPage : public wxScrolledWindow {
 public:
  explicit DialogPage(wxWindow* parent)
      : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxTAB_TRAVERSAL) {
    SetScrollRate(0, kScrollStep);
  }

  wxSize rowsSize() const { return GetSizer() ? GetSizer()->GetMinSize() : wxSize(0, 0); }

  // The width its rows are laid out in: a page that scrolls keeps room for
  // its scroll bar, which the toolkit counts in the page's client width.
  int rowsRoom() const {
    return GetClientSize().x - (scrolls() ? wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this) : 0);
  }

  // 0: no limit.
  void limitHeight(int height) {
    if (height == heightLimit) return;
    heightLimit = height;
    InvalidateBestSize();
    // Shown while it scrolls, so that the rows below the edge are seen to be there.
    ShowScrollbars(wxSHOW_SB_NEVER, scrolls() ? wxSHOW_SB_ALWAYS : wxSHOW_SB_DEFAULT);
  }

 protected:
  wxSize DoGetBestSize() const override {
    const wxSize rows = rowsSize();
    if (!scrolls()) return rows;
    return {rows.x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this), heightLimit};
  }

 private:
  bool scrolls() const { return heightLimit > 0 && rowsSize().y > heightLimit; }

  int heightLimit = 0;
};

void collectPages(wxWindow* window, std::vector<DialogPage*>& pages) {
  for (wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel()) continue;
    if (auto* page = dynamic_cast<DialogPage*>(child)) {
      pages.push_back(page);
    } else {
      collectPages(child, pages);
    }
  }
}

// The client size the dialog may take on the work area of its screen. The
// frame is counted once the window manager has framed a window of the
// program; before that the toolkit takes it as none.
wxSize clientRoom(const wxWindow* dialog) {
  return wxDisplay(dialog).GetClientArea().GetSize() - (dialog->GetSize() - dialog->GetClientSize());
}

// The client size that holds the dialog's rows within `room`, its pages
// limited to scroll what does not fit.
wxSize rowsWithin(wxWindow* dialog, const std::vector<DialogPage*>& pages, const wxSize& room) {
  for (DialogPage* page : pages) page->limitHeight(0);
  // The sizer's own size, not ComputeFittingClientSize, which cuts it to the
  // screen and so hides what does not fit.
  wxSize needed = dialog->GetSizer()->GetMinSize();
  if (needed.y > room.y && !pages.empty()) {
    int tallest = 0;
    for (const DialogPage* page : pages) tallest = std::max(tallest, page->rowsSize().y);
    const int limit = std::max(tallest - (needed.y - room.y), kShortestPage);
    for (DialogPage* page : pages) page->limitHeight(limit);
    needed = dialog->GetSizer()->GetMinSize();
  }
  return needed;
}

void resizeClient(wxWindow* dialog, const std::vector<DialogPage*>& pages, const wxSize& size) {
  // The minimum follows the size: the toolkit keeps a first dialog's client
  // size when its frame becomes known only when that size is the minimum.
  dialog->SetMinClientSize(size);
  dialog->SetClientSize(size);
  dialog->Layout();
  for (DialogPage* page : pages) page->FitInside();
}

// A dialog grows where it stands, which can take its frame past the edge of
// the work area (OK and Cancel under a panel, or off the screen): it moves
// back inside, no further than that takes.
void keepInsideWorkArea(wxWindow* dialog) {
  const wxRect work = wxDisplay(dialog).GetClientArea();
  const wxRect frame = dialog->GetRect();
  const auto inside = [](int at, int length, int start, int room) {
    return std::max(start, std::min(at, start + room - length));
  };
  const wxPoint place(inside(frame.x, frame.width, work.x, work.width),
                      inside(frame.y, frame.height, work.y, work.height));
  if (place != frame.GetPosition()) dialog->Move(place);
}

void fitAndCentre(wxTopLevelWindow* dialog) {
  std::vector<DialogPage*> pages;
  collectPages(dialog, pages);
  resizeClient(dialog, pages, rowsWithin(dialog, pages, clientRoom(dialog)));
  dialog->CentreOnScreen();
}

}  // namespace

wxWindow* newPage(wxWindow* parent) { return new DialogPage(parent); }

void placeOnScreen(wxTopLevelWindow* dialog) {
  fitAndCentre(dialog);
  if (dialog->GetSize() != dialog->GetClientSize()) return;
  // No frame yet: the first window of the program. Sized and centred with
  // its frame counted once the window manager has put one round it.
  auto placed = std::make_shared<bool>(false);
  dialog->Bind(wxEVT_SIZE, [dialog, placed](wxSizeEvent& event) {
    event.Skip();
    if (*placed || !dialog->IsShown() || dialog->GetSize() == dialog->GetClientSize()) return;
    *placed = true;
    dialog->CallAfter([dialog] { fitAndCentre(dialog); });
  });
}

void growToRows(wxWindow* dialog) {
  if (!dialog || !dialog->GetSizer()) return;
  std::vector<DialogPage*> pages;
  collectPages(dialog, pages);
  const wxSize room = clientRoom(dialog);
  const wxSize needed = rowsWithin(dialog, pages, room);
  const wxSize now = dialog->GetClientSize();
  const wxSize size(std::min(std::max(now.x, needed.x), std::max(needed.x, room.x)),
                    std::min(std::max(now.y, needed.y), std::max(needed.y, room.y)));
  if (size != now) {
    resizeClient(dialog, pages, size);
    keepInsideWorkArea(dialog);
    return;
  }
  dialog->Layout();
  for (DialogPage* page : pages) page->FitInside();
}

WrappedText::WrappedText(wxWindow* page, const char* name)
    : wxStaticText(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, name) {
  page->Bind(wxEVT_SIZE, &WrappedText::onPageSize, this);
}

void WrappedText::show(const wxString& label, int besideWidth) {
  label_ = label;
  besideWidth_ = besideWidth;
  wrap();
  GetParent()->Layout();
  wxWindow* dialog = wxGetTopLevelParent(this);
  // A dialog not shown yet is sized when it is placed.
  if (dialog && dialog->IsShown()) growToRows(dialog);
}

int WrappedText::widthForLines() {
  // With its own width left out, the page's rows say how wide a line may be.
  const wxSize kept = GetMinSize();
  SetMinSize(wxSize(0, -1));
  const int width = textWidthOn(GetParent()) - besideWidth_;
  SetMinSize(kept);
  return width;
}

void WrappedText::wrap() {
  wrappedTo_ = widthForLines();
  // As text: an "&" in a provider's message is shown, not taken as a mnemonic.
  SetLabelText(wrappedTo_ > 0 ? wrapToWidth(this, label_, wrappedTo_) : label_);
  SetMinSize(wxSize(std::max(wrappedTo_, 0), -1));
}

void WrappedText::onPageSize(wxSizeEvent& event) {
  event.Skip();
  if (widthForLines() == wrappedTo_) return;
  wrap();
  // Not from inside the size event being handled.
  CallAfter([this] {
    GetParent()->Layout();
    growToRows(wxGetTopLevelParent(this));
  });
}

int textWidthOn(wxWindow* page) {
  // A page the dialog has not laid out yet may not have its size.
  const auto rowsWidth = [](const wxWindow* window) {
    return window->GetSizer() ? window->GetSizer()->GetMinSize().x : 0;
  };
  const auto* scrolled = dynamic_cast<const DialogPage*>(page);
  int width = std::max(scrolled ? scrolled->rowsRoom() : page->GetClientSize().x, rowsWidth(page));
  if (const auto* book = dynamic_cast<const wxBookCtrlBase*>(page->GetParent())) {
    for (std::size_t i = 0; i < book->GetPageCount(); ++i) width = std::max(width, rowsWidth(book->GetPage(i)));
  }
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
