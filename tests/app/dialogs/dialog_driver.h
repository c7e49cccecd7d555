// Drives the real settings dialogs under a private Xvfb display the way a
// user does: a dialog is opened modally, its controls are found by name, set
// through the toolkit, and OK or Cancel is pressed. Screenshots of what is on
// screen go to VELQUARIN_SCREENSHOT_DIR for a person to look at.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <wx/dialog.h>
#include <wx/window.h>

#include "support/desktop_session.h"

namespace velquarin::app {
class Dictation;
}

namespace velquarin::test {

// Starts Xvfb and the toolkit the first time; false when either failed.
bool startDialogToolkit();

// A desktop the size of a laptop's screen, under a window manager, for tests
// of where a dialog lands and whether it fits.
struct DialogDesktop {
  int width = 1366;
  int height = 768;
  int panelHeight = 0;  // a panel docked along the bottom edge
};

// What came of asking for a toolkit of a test's own on a desktop.
enum class FreshToolkit {
  started,      // this process runs it: go on with the test
  passedAlone,  // the toolkit here was taken, so the test ran in a child and passed
  failedAlone,  // ... and failed there; `report` holds what it printed
  unavailable,  // the desktop could not be started; `report` says why
};

// Starts the toolkit on `desktop` for a test that must be the first to show
// a window in its process (as ctest runs each test). When this process has
// started a toolkit already, the current test runs again on its own in a
// child process of this program.
FreshToolkit startFreshToolkit(const DialogDesktop& desktop, std::string& report);

// The desktop that startFreshToolkit started in this process, or null.
const DesktopSession* dialogDesktop();

// Where `window` (a top-level window) is on the screen, with the window
// manager's frame, as the X server has it; empty rectangles while it is not.
WindowOnScreen placeOf(wxWindow& window);
// Where `control` is on the screen.
ScreenRect screenRectOf(wxWindow& control);

// The dictation that the tray commands of the test application reach (null:
// none).
void setTrayDictation(app::Dictation* dictation);

// Calls `open`, which shows a modal dialog and returns when it has closed.
// Once the dialog is up, `drive` runs with it on the GUI thread; when `drive`
// leaves the dialog open, it is cancelled. Returns what `open` returned.
bool whileModal(const std::function<bool()>& open, const std::function<void(wxDialog&)>& drive);

// Runs the toolkit's events for `time` (pending calls, timers, painting).
void spin(std::chrono::milliseconds time);
// Runs events until `done` holds or `limit` passes; returns `done()`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The control of that window name inside `dialog`; fails the test when missing.
template <class Control>
Control* control(wxWindow& dialog, const std::string& name) {
  return dynamic_cast<Control*>(wxWindow::FindWindowByName(name, &dialog));
}
// The check box with that label, or null.
wxWindow* byLabel(wxWindow& dialog, const std::string& label);

// Presses a button as a click does (OK: wxID_OK, Cancel: wxID_CANCEL).
void press(wxDialog& dialog, int buttonId);
// Sends the selection event of a choice after selecting `index`.
void choose(wxWindow* choice, int index);
// Opens the drop-down of a combo box as far as the dialog sees it.
void dropDown(wxWindow* combo);
// Ticks or clears a check box and sends its event.
void tick(wxWindow* checkBox, bool on);

// The next message box shown: its caption and text, and the box is closed.
struct MessageBoxSeen {
  std::string caption;
  std::string text;
  bool shown = false;
};
// Arms a watcher for the message box that `action` will show, runs `action`,
// and returns what the box said; with a name, the screen is saved first.
MessageBoxSeen answerMessageBox(const std::function<void()>& action, const std::string& screenshotName = {});

// The next folder picker shown: the folder it opened on, and it is cancelled.
struct FolderPickerSeen {
  std::string folder;
  bool shown = false;
};
// Arms a watcher for the picker that `action` will show, runs `action`, and
// returns what the picker showed; with a name, the screen is saved first.
FolderPickerSeen cancelFolderPicker(const std::function<void()>& action, const std::string& screenshotName = {});

// Saves the whole screen as <name>.png in the screenshot folder.
void screenshot(const std::string& name);

}  // namespace velquarin::test
