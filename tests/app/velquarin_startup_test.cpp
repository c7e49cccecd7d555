// The real program on a first run in a fresh home without any model: what
// the user is told, and a shutdown while the first-run hint box is open.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include <X11/Xlib.h>

#include "app/velquarin_app.h"
#include "support/child_process.h"
#include "support/test_data.h"
#include "support/xvfb_display.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

bool windowTitledBelow(Display* display, Window window, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return true;
  }
  if (depth == 0) return false;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) found = windowTitledBelow(display, children[i], title, depth - 1);
  if (children) XFree(children);
  return found;
}

// Whether a window with this title is on the display.
bool windowShown(const std::string& displayName, const std::string& title) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return false;
  const bool found = windowTitledBelow(display, DefaultRootWindow(display), title, 3);
  XCloseDisplay(display);
  return found;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(VelquarinStartupIntegration, AFirstRunWithoutModelsSaysWhyAndEndsOnSigtermWhileTheHintIsOpen) {
  test::TempDir home;
  test::XvfbDisplay display;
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

}  // namespace
}  // namespace velquarin::app
