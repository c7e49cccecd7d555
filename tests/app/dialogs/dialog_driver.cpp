/*
 * Starts a GTK-based wxWidgets toolkit once per process, on a plain Xvfb display or on a desktop
 * session, and drives dialogs inside it. Process-wide state records which of the two started,
 * keeps both displays alive, and holds the dictation that the test application's tray commands
 * reach. whileModal arms a timer that fires inside the dialog's modal loop and hands the dialog to
 * a script. The script sets controls with press, choose and tick, each sending the event a real
 * control would. Native GTK message boxes and folder pickers are caught by a GLib timeout that
 * polls the mapped top-level windows.
 */
#include "dialog_driver.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

// After the toolkit's headers: Xlib's macros would clash with them.
#include <gdk/gdkx.h>

#include "app/dialog_menu.h"
#include "app/tray_icon.h"
#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/xvfb_display.h"

namespace velquarin::test {
namespace {

// A failed toolkit assertion fails the test instead of opening a modal box
// that nobody closes.
void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  // A non-fatal failure: the test records it and goes on, and the toolkit continues past the
  // assertion.
  ADD_FAILURE() << "toolkit assertion " << cond.utf8_string() << " in " << func.utf8_string() << " at "
                << file.utf8_string() << ":" << line << ": " << msg.utf8_string();
}

app::Dictation* trayDictation = nullptr;

// The tray's dialog commands reach the dictation a test hands over, the way
// the program's application object passes them on.
class DialogTestApp : public wxApp, public app::TrayModel {
 public:
  // Returning true lets CallOnInit in startToolkitOn succeed without creating any window.
  bool OnInit() override { return true; }
  bool isMuted() const override { return trayDictation && trayDictation->muted(); }
  bool micOk() const override { return true; }
  stt::EngineKind engineKind() const override {
    return trayDictation ? trayDictation->engineKind() : stt::EngineKind::whisperCpp;
  }
  std::string microphone() const override { return {}; }
  bool autostartEnabled() const override { return false; }
  std::vector<audio::InputDevice> inputDevices() const override { return {}; }
  void setMuted(bool) override {}
  void chooseMicrophone(const std::string&) override {}
  void chooseEngine(stt::EngineKind kind) override {
    if (trayDictation) app::chooseEngineInDialog(*trayDictation, kind);
  }
  void toggleAutostart(bool) override {}
  void editTextOutput() override {
    if (trayDictation) app::editTextOutputInDialog(*trayDictation, nullptr);
  }
  void editLogs() override {
    if (trayDictation) app::editLogsInDialog(*trayDictation);
  }
  void showTaskbarHint() override {}
};

wxDialog* activeModal() {
  // Keeps the last modal dialog in the top-level list, or null when none is modal.
  wxDialog* found = nullptr;
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<wxDialog*>(window);
    if (dialog && dialog->IsModal()) found = dialog;
  }
  return found;
}

// Waits, inside the modal loop, until the dialog is up and painted, then
// hands it to the test's script.
class ModalWatcher : public wxTimer {
 public:
  explicit ModalWatcher(const std::function<void(wxDialog&)>& drive) : drive_(drive) {}
  // Runs every 25 ms from whileModal. Only ticks that find a modal dialog count, so drive runs on
  // the fourth such tick, about 75 ms after the first, once the dialog has had time to paint.
  void Notify() override {
    wxDialog* dialog = activeModal();
    if (!dialog || ++seen_ < 4) return;
    // Stopped before drive because drive may spin the event loop, which would fire this timer
    // again and start a second drive.
    Stop();
    drive_(*dialog);
    // Ending the modal loop is what lets open return inside whileModal.
    if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
  }

 private:
  // A reference to whileModal's argument, which outlives this watcher because the watcher is local
  // to that call.
  const std::function<void(wxDialog&)>& drive_;
  int seen_ = 0;
};

void send(wxWindow* window, wxEventType type, int value) {
  // Carries the window's id, the window as source and value as the int, and is handled at once by
  // the window's own handler; the control's state is left to the caller.
  wxCommandEvent event(type, window->GetId());
  event.SetEventObject(window);
  event.SetInt(value);
  window->GetEventHandler()->ProcessEvent(event);
}

std::string utf8(const char* text) { return text ? std::string(text) : std::string(); }

struct BoxWatch {
  // Shared by watchWhile and the GLib callback through the pointer the timeout was given.
  MessageBoxSeen seen;
  std::string screenshotName;
};

// The last mapped GTK window of that type (the toolkit's native dialogs).
GtkWidget* mappedWindowOf(GType type) {
  // Only the list is freed; the windows in it are not owned here.
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

gboolean watchForMessageBox(gpointer data) {
  // Returns G_SOURCE_CONTINUE until a mapped message dialog exists. It then takes the title and
  // texts, saves the screen while the box is still up, answers OK and removes itself.
  auto* watch = static_cast<BoxWatch*>(data);
  GtkWidget* box = mappedWindowOf(GTK_TYPE_MESSAGE_DIALOG);
  if (!box) return G_SOURCE_CONTINUE;
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  g_object_get(box, "text", &text, "secondary-text", &secondary, nullptr);
  watch->seen.shown = true;
  watch->seen.caption = utf8(gtk_window_get_title(GTK_WINDOW(box)));
  watch->seen.text = utf8(text);
  // Secondary text is joined only when non-empty: primary Saved with secondary Done reads Saved, a
  // newline, then Done.
  if (secondary && *secondary) watch->seen.text += "\n" + utf8(secondary);
  g_free(text);
  g_free(secondary);
  if (!watch->screenshotName.empty()) screenshot(watch->screenshotName);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  return G_SOURCE_REMOVE;
}

struct PickerWatch {
  FolderPickerSeen seen;
  std::string screenshotName;
  int waits = 0;
};

gboolean watchForFolderPicker(gpointer data) {
  auto* watch = static_cast<PickerWatch*>(data);
  GtkWidget* picker = mappedWindowOf(GTK_TYPE_FILE_CHOOSER_DIALOG);
  if (!picker) return G_SOURCE_CONTINUE;
  // The chooser reports its folder once it has started loading it.
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker));
  // At 30 ms per poll, 100 polls give the chooser about three seconds; after that it is recorded
  // with an empty folder.
  if (!folder && ++watch->waits < 100) return G_SOURCE_CONTINUE;
  watch->seen.shown = true;
  watch->seen.folder = utf8(folder);
  g_free(folder);
  if (!watch->screenshotName.empty()) screenshot(watch->screenshotName);
  gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
  return G_SOURCE_REMOVE;
}

// Leaves none at most once: nothing sets it back.
enum class ToolkitState { none, plainDisplay, desktop };
ToolkitState toolkitState = ToolkitState::none;
std::unique_ptr<XvfbDisplay> plainDisplay;  // both live until the process ends
std::unique_ptr<DesktopSession> desktopSession;

bool startToolkitOn(const std::string& display) {
  // The display is chosen through the environment before wxEntryStart, so GTK connects to that X
  // server rather than to a Wayland one.
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  wxSetAssertHandler(failOnAssert);
  wxApp::SetInstance(new DialogTestApp);
  // Static so the argument array stays valid after this function returns.
  static int argc = 1;
  static char arg0[] = "velquarin_tests_dialogs";
  static char* argv[] = {arg0, nullptr};
  return wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
}

constexpr const char* kAloneVariable = "VELQUARIN_DIALOG_TEST_ALONE";

// Runs the current test again in a child process of this program.
FreshToolkit runCurrentTestAlone(std::string& report) {
  // The filter joins suite and test name, for example
  // --gtest_filter=Desktops/DialogScreenIntegration.TheLogsDialogFits/screen1280x720. The child is
  // this executable with kAloneVariable set. Its lines are appended to report until a second
  // passes silently and it has exited. The rest is then drained, and exit status 0 means
  // passedAlone. A ten-minute overrun or a start or read error gives failedAlone.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  try {
    ChildProcess child({"/proc/self/exe", filter}, {{kAloneVariable, "1"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto line = child.readLine(std::chrono::seconds(1))) {
        report += *line + "\n";
      } else if (const auto status = child.waitForExit(std::chrono::milliseconds(0))) {
        while (const auto rest = child.readLine(std::chrono::milliseconds(100))) report += *rest + "\n";
        return *status == 0 ? FreshToolkit::passedAlone : FreshToolkit::failedAlone;
      }
    }
    report += "the test did not end within ten minutes in its own process";
  } catch (const std::exception& error) {
    report += error.what();
  }
  return FreshToolkit::failedAlone;
}

}  // namespace

bool startDialogToolkit() {
  // True at once when any toolkit runs, even one from startFreshToolkit; the state changes only
  // after both Xvfb and the toolkit started.
  if (toolkitState != ToolkitState::none) return true;
  try {
    plainDisplay = std::make_unique<XvfbDisplay>("1024x768x24");
  } catch (const std::exception&) {
    return false;
  }
  if (!startToolkitOn(plainDisplay->name())) return false;
  toolkitState = ToolkitState::plainDisplay;
  return true;
}

FreshToolkit startFreshToolkit(const DialogDesktop& desktop, std::string& report) {
  // Inside the child, rerunning again could not help, so it reports unavailable instead of
  // spawning another child.
  if (toolkitState != ToolkitState::none) {
    if (std::getenv(kAloneVariable)) {
      report = "the toolkit had started before the test in its own process";
      return FreshToolkit::unavailable;
    }
    return runCurrentTestAlone(report);
  }
  try {
    desktopSession = std::make_unique<DesktopSession>(desktop.width, desktop.height, desktop.panelHeight);
  } catch (const std::exception& error) {
    report = error.what();
    return FreshToolkit::unavailable;
  }
  if (!startToolkitOn(desktopSession->name())) {
    report = "the toolkit did not start on " + desktopSession->name();
    return FreshToolkit::unavailable;
  }
  toolkitState = ToolkitState::desktop;
  return FreshToolkit::started;
}

const DesktopSession* dialogDesktop() { return desktopSession.get(); }

WindowOnScreen placeOf(wxWindow& window) {
  // An unrealized window has no GdkWindow, so its place is two empty rectangles.
  GdkWindow* gdkWindow = gtk_widget_get_window(window.GetHandle());
  if (!gdkWindow) return {};
  gdk_display_sync(gdk_window_get_display(gdkWindow));  // what the toolkit asked for has reached the server
  return windowOnScreen(std::getenv("DISPLAY"), GDK_WINDOW_XID(gdkWindow)).value_or(WindowOnScreen{});
}

ScreenRect screenRectOf(wxWindow& control) {
  const wxRect rect = control.GetScreenRect();
  return {rect.x, rect.y, rect.width, rect.height};
}

void setTrayDictation(app::Dictation* dictation) { trayDictation = dictation; }

bool whileModal(const std::function<bool()>& open, const std::function<void(wxDialog&)>& drive) {
  // The timer starts before open because open blocks in the modal loop where the ticks arrive. It
  // is stopped afterwards in case the dialog closed before drive ran.
  ModalWatcher watcher(drive);
  watcher.Start(25);
  const bool result = open();
  watcher.Stop();
  return result;
}

void spin(std::chrono::milliseconds time) {
  spinUntil([] { return false; }, time);
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // done is checked before each round, so a condition already true returns with no events run.
  // Each round drains GTK events, then wx pending events, then sleeps 2 ms. spin's condition never
  // holds, so it always runs the full time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

wxWindow* byLabel(wxWindow& dialog, const std::string& label) {
  return wxWindow::FindWindowByLabel(wxString::FromUTF8(label.c_str()), &dialog);
}

void press(wxDialog& dialog, int buttonId) {
  wxWindow* button = dialog.FindWindow(buttonId);
  if (!button) return;
  send(button, wxEVT_BUTTON, 0);
}

void choose(wxWindow* window, int index) {
  // SetSelection alone sends no event, so the selection is set first and the event follows with
  // the same index. Other window types are ignored.
  if (auto* combo = dynamic_cast<wxComboBox*>(window)) {
    combo->SetSelection(index);
    send(combo, wxEVT_COMBOBOX, index);
  } else if (auto* choice = dynamic_cast<wxChoice*>(window)) {
    choice->SetSelection(index);
    send(choice, wxEVT_CHOICE, index);
  }
}

void dropDown(wxWindow* combo) {
  if (combo) send(combo, wxEVT_COMBOBOX_DROPDOWN, 0);
}

void tick(wxWindow* window, bool on) {
  // Ignores anything but a check box; the event's int is 1 when ticked and 0 when cleared.
  if (auto* box = dynamic_cast<wxCheckBox*>(window)) {
    box->SetValue(on);
    send(box, wxEVT_CHECKBOX, on ? 1 : 0);
  }
}

// Runs `action` while `watcher` polls for the native dialog it shows, and
// returns what the watcher saw; the poll ends with the dialog or the action.
template <class Watch>
auto watchWhile(gboolean (*watcher)(gpointer), const std::function<void()>& action, const std::string& screenshotName) {
  // GLib holds the address of this stack-local watch and polls every 30 ms while action runs the
  // native dialog's loop. If the dialog was never seen, the source is removed here so it cannot
  // run later with a dangling pointer.
  Watch watch;
  watch.screenshotName = screenshotName;
  const guint source = g_timeout_add(30, watcher, &watch);
  action();
  if (!watch.seen.shown) g_source_remove(source);
  return watch.seen;
}

MessageBoxSeen answerMessageBox(const std::function<void()>& action, const std::string& screenshotName) {
  return watchWhile<BoxWatch>(watchForMessageBox, action, screenshotName);
}

FolderPickerSeen cancelFolderPicker(const std::function<void()>& action, const std::string& screenshotName) {
  return watchWhile<PickerWatch>(watchForFolderPicker, action, screenshotName);
}

void screenshot(const std::string& name) {
  // Spins first so pending painting reaches the screen. Folder and command errors are ignored and
  // stderr is discarded, so a missing screenshot never fails the test.
  spin(std::chrono::milliseconds(150));
  const std::filesystem::path folder = VELQUARIN_SCREENSHOT_DIR;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::string command = "import -display '" + std::string(std::getenv("DISPLAY")) + "' -window root '" +
                              (folder / (name + ".png")).string() + "' 2>/dev/null";
  [[maybe_unused]] const int status = std::system(command.c_str());
}

}  // namespace velquarin::test
