// The real program at start-up in a fresh home without any model: what the
// user is told on a first run, a shutdown while the first-run hint box is
// open, and the notification-area host it needs: none at all, one that comes
// late, one that goes away and comes back.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <X11/Xlib.h>

#include "app/tray_host.h"
#include "app/velquarin_app.h"
#include "core/settings.h"
#include "core/settings_file.h"
#include "support/child_process.h"
#include "support/pulse_fixture.h"
#include "support/test_data.h"
#include "support/tray_panel.h"
#include "support/xvfb_display.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

Window windowTitledBelow(Display* display, Window window, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return window;
  }
  if (depth == 0) return None;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    found = windowTitledBelow(display, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

// Whether a window with this title is on the display.
bool windowShown(const std::string& displayName, const std::string& title) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return false;
  const bool found = windowTitledBelow(display, DefaultRootWindow(display), title, 3) != None;
  XCloseDisplay(display);
  return found;
}

// Closes the window with this title as its close button would.
void closeWindow(const std::string& displayName, const std::string& title) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return;
  const Window window = windowTitledBelow(display, DefaultRootWindow(display), title, 3);
  if (window != None) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Capture streams that process `pid` holds open on the private sound
// server (the test microphone's own stream from the sink does not count);
// -1 when pactl fails.
int captureStreams(const test::PulseFixture& pulse, pid_t pid) {
  std::string listing;
  if (pulse.pactl({"list", "source-outputs"}, &listing) != 0) return -1;
  const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
  int count = 0;
  for (std::size_t at = listing.find(owner); at != std::string::npos; at = listing.find(owner, at + 1)) ++count;
  return count;
}

// The program in a fresh home whose first run is done (no hint box in the
// way), with its diagnostics log on and its standard error in a file, on
// `display` and the microphone of the sound server the test runs.
class ProgramRun {
 public:
  ProgramRun(const test::XvfbDisplay& display, const std::map<std::string, std::string>& extra = {}) {
    const auto appData = home.path() / "data" / "Velquarin";
    std::filesystem::create_directories(appData);
    std::ofstream(appData / ".firstRunDone") << "1";
    core::Settings settings;
    settings.logs.folder = (home.path() / "diagnostics").string();
    settings.logs.keepFor[core::LogKind::Diagnostics] = "1d";
    if (!core::saveSettings(appData / "settings.txt", settings, appData / "master.key")) {
      throw std::runtime_error("settings not saved");
    }
    std::map<std::string, std::string> env = {{"DISPLAY", display.name()},
                                              {"HOME", home.path().string()},
                                              {"XDG_DATA_HOME", (home.path() / "data").string()},
                                              {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                              {"NO_AT_BRIDGE", "1"}};
    env.insert(extra.begin(), extra.end());
    const std::string command = std::string("exec '") + VELQUARIN_PROGRAM + "' 2>'" + stderrFile().string() + "'";
    program.emplace(std::vector<std::string>{"/bin/sh", "-c", command}, env);
  }
  std::filesystem::path stderrFile() const { return home.path() / "stderr.txt"; }
  std::string errors() const { return test::readAll(stderrFile()); }
  std::string log() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "diagnostics" / "diagnostics", error)) {
      return test::readAll(entry.path());
    }
    return {};
  }
  std::string explain() const { return log() + "\n--- standard error ---\n" + errors(); }

  test::TempDir home;
  std::optional<test::ChildProcess> program;
};

TEST(VelquarinStartupIntegration, AFirstRunWithoutModelsSaysWhyAndEndsOnSigtermWhileTheHintIsOpen) {
  test::TempDir home;
  test::XvfbDisplay display;
  test::TrayPanel tray(display.name());
  const auto stderrFile = home.path() / "stderr.txt";
  const std::string command = std::string("exec '") + VELQUARIN_PROGRAM + "' 2>'" + stderrFile.string() + "'";
  test::ChildProcess program({"/bin/sh", "-c", command},
                             {{"DISPLAY", display.name()},
                              {"HOME", home.path().string()},
                              {"XDG_DATA_HOME", (home.path() / "data").string()},
                              {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                              {"XDG_RUNTIME_DIR", home.path().string()},
                              {"PULSE_SERVER", "unix:" + (home.path() / "no-server").string()},
                              {"NO_AT_BRIDGE", "1"}});
  const std::string caption = taskbarHintCaption();
  ASSERT_TRUE(waitUntil([&] { return windowShown(display.name(), caption) || !program.running(); }, 60s))
      << test::readAll(stderrFile);
  ASSERT_TRUE(program.running()) << test::readAll(stderrFile);

  // The diagnostics log is off on a first run; standard error still says why
  // dictation is off.
  const std::string errors = test::readAll(stderrFile);
  EXPECT_NE(errors.find("ERR  velquarinApp: engine init failed engine=whisperCpp"), std::string::npos) << errors;
  EXPECT_NE(errors.find("ERR  velquarinApp: VAD init failed msg=Silero VAD model not found at: "), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("WARN velquarinApp: dictation disabled"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("LOG "), std::string::npos) << errors;

  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.waitForExit(10s), std::optional<int>(0)) << test::readAll(stderrFile);
}

// GNOME without an extension, or a session without a panel: after the wait
// the program says in a window what is missing and how to get it, gives the
// reason on standard error and ends; the microphone is never opened.
TEST(VelquarinStartupIntegration, WithoutANotificationAreaItSaysWhatIsMissingAndNeverOpensTheMicrophone) {
  test::PulseFixture pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  test::XvfbDisplay display;
  ProgramRun run(display, {{"VELQUARIN_TRAY_WAIT_MS", "1500"}});
  const std::string caption = trayMissingCaption();
  ASSERT_TRUE(waitUntil([&] { return windowShown(display.name(), caption) || !run.program->running(); }, 60s))
      << run.explain();
  ASSERT_TRUE(run.program->running()) << run.explain();
  EXPECT_EQ(captureStreams(pulse, run.program->pid()), 0);
  EXPECT_NE(run.errors().find("ERR  velquarinApp: tray install failed msg=no notification-area (system tray) host "
                              "appeared within 1500 ms; on GNOME turn on the extension"),
            std::string::npos)
      << run.explain();

  closeWindow(display.name(), caption);
  EXPECT_EQ(run.program->waitForExit(20s), std::optional<int>(1)) << run.explain();
  const std::string log = run.log();
  EXPECT_NE(log.find("WARN velquarinApp: no notification-area host yet \u2014 waiting for one limitMs=1500"),
            std::string::npos)
      << log;
  for (const char* absent : {" connected device=", "engine ", "VAD "}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << absent << " in\n" << log;
  }
}

// A panel that comes up a few seconds after the program at login: until it
// is there nothing listens; then the icon is in it and the microphone opens.
TEST(VelquarinStartupIntegration, AHostThatComesDuringTheWaitLetsTheStartUpGoOn) {
  test::PulseFixture pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  test::XvfbDisplay display;
  ProgramRun run(display);
  const auto streams = [&] { return captureStreams(pulse, run.program->pid()); };
  ASSERT_TRUE(waitUntil([&] { return run.errors().find("no notification-area host") != std::string::npos; }, 30s))
      << run.explain();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(run.program->running()) << run.explain();
  EXPECT_EQ(streams(), 0) << "the microphone opened while no icon showed";

  test::TrayPanel tray(display.name());
  EXPECT_TRUE(waitUntil([&] { return test::trayIconEmbedded(display.name(), run.program->pid()); }, 30s))
      << run.explain();
  EXPECT_TRUE(waitUntil([&] { return streams() == 1; }, 30s)) << run.explain();
  EXPECT_FALSE(windowShown(display.name(), trayMissingCaption()));
  EXPECT_NE(run.log().find("velquarinApp: notification-area host found waitedMs="), std::string::npos) << run.explain();
  kill(run.program->pid(), SIGTERM);
  EXPECT_EQ(run.program->waitForExit(20s), std::optional<int>(0)) << run.explain();
}

// A panel that crashes or restarts: while it is gone nothing listens, and
// once one is back the icon is in it and the microphone opens again.
TEST(VelquarinStartupIntegration, AHostThatGoesAwayStopsTheMicrophoneUntilOneIsBack) {
  test::PulseFixture pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  test::XvfbDisplay display;
  test::TrayPanel tray(display.name());
  ProgramRun run(display);
  const auto streams = [&] { return captureStreams(pulse, run.program->pid()); };
  const auto embedded = [&] { return test::trayIconEmbedded(display.name(), run.program->pid()); };
  ASSERT_TRUE(waitUntil(embedded, 30s)) << run.explain();
  ASSERT_TRUE(waitUntil([&] { return streams() == 1; }, 30s)) << run.explain();

  tray.stop();
  EXPECT_TRUE(waitUntil([&] { return streams() == 0; }, 15s)) << run.explain();
  EXPECT_FALSE(embedded());
  EXPECT_TRUE(run.program->running());
  EXPECT_NE(run.errors().find("WARN velquarinApp: notification-area host gone \u2014 audio stopped until one is back"),
            std::string::npos)
      << run.explain();

  tray.start();
  EXPECT_TRUE(waitUntil(embedded, 30s)) << run.explain();
  EXPECT_TRUE(waitUntil([&] { return streams() == 1; }, 30s)) << run.explain();
  EXPECT_NE(run.log().find("velquarinApp: notification-area host back audio=restarted"), std::string::npos)
      << run.explain();
  kill(run.program->pid(), SIGTERM);
  EXPECT_EQ(run.program->waitForExit(20s), std::optional<int>(0)) << run.explain();
}

}  // namespace
}  // namespace velquarin::app
