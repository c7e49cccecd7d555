/*
 * Brings up one private Xvfb display and the wx toolkit for the whole test process, with a
 * TestTrayApp as the application object that testTrayApp later hands to the tests.
 */
#include "x_display.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <wx/app.h>
#include <wx/init.h>

#include "support/xvfb_display.h"

namespace velquarin::test {

bool startToolkitOnPrivateDisplay() {
  // The lambda runs only on the first call; every later call returns that first result, so a
  // failed start is never retried.
  static bool started = [] {
    static std::unique_ptr<XvfbDisplay> display;  // lives until the process ends
    try {
      display = std::make_unique<XvfbDisplay>();
    } catch (const std::exception&) {
      return false;
    }
    setenv("DISPLAY", display->name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    wxApp::SetInstance(new TestTrayApp);
    static int argc = 1;
    static char arg0[] = "velquarin_tests_app";
    static char* argv[] = {arg0, nullptr};
    return wxEntryStart(argc, argv);
  }();
  return started;
}

TestTrayApp& testTrayApp() { return *dynamic_cast<TestTrayApp*>(wxTheApp); }

}  // namespace velquarin::test
