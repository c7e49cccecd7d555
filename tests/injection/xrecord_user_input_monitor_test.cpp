#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "injection/injector.h"
#include "injection/user_input_monitor.h"
#include "support/log_capture.h"
#include "support/test_window.h"
#include "support/xvfb_display.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velquarin::injection {
namespace {

class XRecordUserInputMonitorIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<test::XvfbDisplay>();
    window = std::make_unique<test::TestWindow>(xvfb->name());
    // The user's keyboard and mouse: another client's synthetic input reaches
    // the server as a device's would.
    user = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(user, nullptr);
    injector = makeXTestInjector({.displayName = xvfb->name(), .mappingSettle = std::chrono::milliseconds(25)});
    monitor = makeXRecordUserInputMonitor(xvfb->name());
    ASSERT_TRUE(monitor->isWatching());
  }
  void TearDown() override {
    monitor.reset();
    injector.reset();
    if (user != nullptr) XCloseDisplay(user);
    window.reset();
    xvfb.reset();
  }

  void userTaps(KeySym keysym, int times) {
    const KeyCode keycode = XKeysymToKeycode(user, keysym);
    for (int i = 0; i < times; ++i) {
      XTestFakeKeyEvent(user, keycode, True, CurrentTime);
      XTestFakeKeyEvent(user, keycode, False, CurrentTime);
    }
    XSync(user, False);
  }
  void userClicks(unsigned button) {
    XTestFakeButtonEvent(user, button, True, CurrentTime);
    XTestFakeButtonEvent(user, button, False, CurrentTime);
    XSync(user, False);
  }

  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::unique_ptr<test::TestWindow> window;
  Display* user = nullptr;
  std::unique_ptr<IInjector> injector;
  std::unique_ptr<IUserInputMonitor> monitor;
};

TEST_F(XRecordUserInputMonitorIntegration, CountsEveryKeyAndButtonPressOfTheUser) {
  const std::uint64_t start = monitor->userPressCount();
  userTaps(XK_a, 3);
  EXPECT_EQ(monitor->userPressCount(), start + 3);
  userClicks(1);
  userClicks(3);
  EXPECT_EQ(monitor->userPressCount(), start + 5);
  // Releases alone are no presses.
  XTestFakeButtonEvent(user, 2, True, CurrentTime);
  XSync(user, False);
  const std::uint64_t pressed = monitor->userPressCount();
  XTestFakeButtonEvent(user, 2, False, CurrentTime);
  XSync(user, False);
  EXPECT_EQ(monitor->userPressCount(), pressed);
  EXPECT_EQ(pressed, start + 6);
}

TEST_F(XRecordUserInputMonitorIntegration, TheProgramsOwnTypingIsNotCounted) {
  const std::uint64_t start = monitor->userPressCount();
  injector->typeText("Olá, ação — naïve 日本語 😀 and plain ascii");
  injector->deleteBefore(7);
  EXPECT_EQ(monitor->userPressCount(), start);

  // Interleaved: each of the user's presses counts, none of the program's.
  for (int round = 0; round < 5; ++round) {
    injector->typeText("ção ");
    userTaps(XK_b, 1);
  }
  EXPECT_EQ(monitor->userPressCount(), start + 5);

  // With a held modifier the injector releases and presses it again; that
  // press is the program's too.
  const KeyCode shift = XKeysymToKeycode(user, XK_Shift_L);
  XTestFakeKeyEvent(user, shift, True, CurrentTime);
  XSync(user, False);
  const std::uint64_t held = monitor->userPressCount();
  EXPECT_EQ(held, start + 6);
  injector->typeText("typed with shift held");
  EXPECT_EQ(monitor->userPressCount(), held);
  XTestFakeKeyEvent(user, shift, False, CurrentTime);
  XSync(user, False);
}

TEST(XRecordUserInputMonitorTest, WithoutADisplayItWarnsOnceAndIsNotWatching) {
  test::LogCapture log;
  auto monitor = makeXRecordUserInputMonitor(":64998");
  EXPECT_FALSE(monitor->isWatching());
  EXPECT_EQ(monitor->userPressCount(), 0u);
  EXPECT_EQ(log.count({"WARN", "xrecordMonitor: XOpenDisplay failed", "display=:64998"}), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace velquarin::injection
