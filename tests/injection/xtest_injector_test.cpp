#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "injection/foreground_program.h"
#include "injection/injector.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/child_process.h"
#include "support/test_data.h"
#include "support/test_window.h"
#include "support/xvfb_display.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velquarin::injection {
namespace {

// The whole keyboard mapping as the core protocol reports it.
std::vector<KeySym> keyboardMapping(Display* display) {
  int minKeycode = 0;
  int maxKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  int perKeycode = 0;
  KeySym* table =
      XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
  std::vector<KeySym> copy(table, table + (maxKeycode - minKeycode + 1) * perKeycode);
  XFree(table);
  copy.push_back(static_cast<KeySym>(perKeycode));
  return copy;
}

class XTestInjectorIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_RUNTIME_DIR", runtimeDir.path().string());
    xvfb = std::make_unique<test::XvfbDisplay>();
    window = std::make_unique<test::TestWindow>(xvfb->name());
    display = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(display, nullptr);
    // A short wait: the test window handles its events at once.
    injector = makeXTestInjector({.displayName = xvfb->name(), .mappingSettle = std::chrono::milliseconds(25)});
  }
  void TearDown() override {
    injector.reset();
    if (display != nullptr) XCloseDisplay(display);
    window.reset();
    xvfb.reset();
  }

  test::TempDir runtimeDir;
  test::ScopedEnv env;
  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::unique_ptr<test::TestWindow> window;
  Display* display = nullptr;
  std::unique_ptr<IInjector> injector;
};

TEST_F(XTestInjectorIntegration, TypedTextArrivesExactlyAndErasesToNothing) {
  test::LogCapture log;
  const std::string text = "Olá, ação — naïve 日本語 😀";
  EXPECT_EQ(injector->typeText(text), core::codePointCount(text));
  EXPECT_EQ(window->text(), text);
  // One BackSpace per character: the emoji is one key, though two UTF-16 units.
  ASSERT_LT(core::codePointCount(text), core::utf16Length(text));
  EXPECT_EQ(injector->deleteBefore(core::codePointCount(text)), core::codePointCount(text));
  EXPECT_EQ(window->text(), "");
  EXPECT_EQ(log.count({"WARN"}), 0u);
}

TEST_F(XTestInjectorIntegration, ErasingStopsAtWhatWasTyped) {
  injector->typeText("keep ");
  const std::string typed = "😀 𝄞 x";
  injector->typeText(typed);
  injector->deleteBefore(core::codePointCount(typed));
  EXPECT_EQ(window->text(), "keep ");
}

TEST_F(XTestInjectorIntegration, TypesLineBreaksTabsAndRepeatsAndSkipsOtherControls) {
  struct Case {
    std::string typed;
    std::string arrives;
  };
  const std::vector<Case> cases = {
      {"a\tb\nc", "a\tb\nc"},
      {"aaa  bbb", "aaa  bbb"},
      {"x\x1B[2Jy\x07", "x[2Jy"},
      {"", ""},
  };
  for (const auto& c : cases) {
    window->clear();
    EXPECT_EQ(injector->typeText(c.typed), core::codePointCount(c.typed)) << c.typed;
    EXPECT_EQ(window->text(), c.arrives) << c.typed;
  }
  window->clear();
  EXPECT_EQ(injector->deleteBefore(0), 0u);
  EXPECT_EQ(window->text(), "");
}

TEST_F(XTestInjectorIntegration, TextLongerThanTheSpareKeycodesArrivesWholeAndInOrder) {
  const std::vector<KeySym> before = keyboardMapping(display);
  std::string text;
  for (char32_t cp = 0x0100; cp < 0x0100 + 150; ++cp) core::appendUtf8(text, cp);  // Latin Extended
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 150; ++cp) core::appendUtf8(text, cp);  // CJK
  text += "Olá 😀";
  injector->typeText(text);
  EXPECT_EQ(window->text(), text);
  injector.reset();
  EXPECT_EQ(keyboardMapping(display), before) << "the keyboard mapping was not restored";
}

// With every keycode taken, a text that needs a binding does not go out at
// all, and the call says so; keys already on the keyboard still work.
TEST_F(XTestInjectorIntegration, WithNoSpareKeycodeTheCallSaysNothingWasTyped) {
  xvfb->occupyEmptyKeycodes();
  test::LogCapture log;
  EXPECT_EQ(injector->typeText("ok ação"), 0u);
  EXPECT_EQ(window->text(), "");
  EXPECT_EQ(log.count({"WARN", "xtestInjector: no spare keycode for XChangeKeyboardMapping — text not typed",
                       "op=typeText", "requested=14"}),
            1u);
  EXPECT_EQ(injector->typeText("ok\x1B"), 3u);
  EXPECT_EQ(injector->deleteBefore(1), 1u);
  EXPECT_EQ(window->text(), "o");
}

// A run killed while it types leaves keycodes bound; the next injector on
// the display puts them back, and leaves a mapping the user made alone.
TEST_F(XTestInjectorIntegration, KeysLeftBoundByAKilledRunAreRestoredByTheNextOne) {
  injector.reset();
  const std::vector<KeySym> before = keyboardMapping(display);
  test::ChildProcess typist({VELQUARIN_TEST_TYPIST_PATH, "400"}, {{"DISPLAY", xvfb->name()}});
  ASSERT_EQ(typist.readLine(std::chrono::seconds(10)).value_or(""), "ready");
  // More characters than spare keycodes: it binds, types, waits, rebinds.
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 120; ++cp) core::appendUtf8(text, cp);
  ASSERT_TRUE(typist.write(text + "\n"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (keyboardMapping(display) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(typist.pid(), SIGKILL);
  typist.stop();
  const std::vector<KeySym> left = keyboardMapping(display);
  ASSERT_NE(left, before) << "the typist was not killed while keys were bound";

  // The user binds a key of their own meanwhile, on a keycode the run had used.
  int minKeycode = 0;
  int maxKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  const std::size_t perKeycode = static_cast<std::size_t>(before.back());
  int userKeycode = 0;
  for (int keycode = minKeycode; keycode <= maxKeycode && userKeycode == 0; ++keycode) {
    const std::size_t at = static_cast<std::size_t>(keycode - minKeycode) * perKeycode;
    if (left[at] != before[at]) userKeycode = keycode;
  }
  ASSERT_NE(userKeycode, 0);
  KeySym userRow[2] = {XK_F13, XK_F14};
  XChangeKeyboardMapping(display, userKeycode, 2, userRow, 1);
  XSync(display, False);
  std::vector<KeySym> expected = before;
  const auto at = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(userKeycode - minKeycode) * perKeycode);
  const std::vector<KeySym> withUserKey = keyboardMapping(display);
  std::copy(withUserKey.begin() + at, withUserKey.begin() + at + static_cast<std::ptrdiff_t>(perKeycode),
            expected.begin() + at);

  test::LogCapture log;
  auto next = makeXTestInjector({.displayName = xvfb->name()});
  EXPECT_EQ(keyboardMapping(display), expected);
  EXPECT_EQ(log.count({"LOG ", "xtestInjector: keyboard mapping restored — an earlier run left keys bound"}), 1u);
  EXPECT_FALSE(std::filesystem::exists(runtimeDir.path() / "velquarin" / ("keymap-" + xvfb->name().substr(1))));
}

// The mapping goes back by itself once typing pauses, and at the latest
// when the injector goes.
TEST_F(XTestInjectorIntegration, KeyboardMappingComesBackWhenTypingPausesAndAtTheEnd) {
  const std::vector<KeySym> before = keyboardMapping(display);
  auto quick = makeXTestInjector({.displayName = xvfb->name(),
                                  .mappingSettle = std::chrono::milliseconds(25),
                                  .restoreDelay = std::chrono::milliseconds(50)});
  quick->typeText("Olá, ação — naïve 日本語 😀");
  EXPECT_NE(keyboardMapping(display), before);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (keyboardMapping(display) != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(keyboardMapping(display), before);

  // Texts in a row reuse what is bound, then the injector puts it back.
  injector->typeText("ação ");
  injector->deleteBefore(2);
  injector->typeText("o!");
  EXPECT_EQ(window->text(), "Olá, ação — naïve 日本語 😀ação!");
  injector.reset();
  EXPECT_EQ(keyboardMapping(display), before);
}

bool keyIsDown(Display* display, KeyCode keycode) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

unsigned lockedModifiers(Display* display) {
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  return state.locked_mods;
}

// Whatever the user has locked or holds, the text arrives as given, and the
// locks and held keys are as they were afterwards.
TEST_F(XTestInjectorIntegration, LocksAndHeldModifiersDoNotChangeTheText) {
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  ASSERT_NE(shift, 0);
  ASSERT_NE(control, 0);
  const unsigned numLock = XkbKeysymToModifiers(display, XK_Num_Lock);
  struct Case {
    const char* name;
    unsigned locks;
    std::vector<KeyCode> held;
  };
  const std::vector<Case> cases = {
      {"caps lock", LockMask, {}},    {"caps and num lock", LockMask | numLock, {}},   {"shift held", 0, {shift}},
      {"control held", 0, {control}}, {"caps lock and shift held", LockMask, {shift}},
  };
  const std::string text = "hello World olá, ação 1.";
  for (const Case& c : cases) {
    window->clear();
    if (c.locks != 0) XkbLockModifiers(display, XkbUseCoreKbd, c.locks, c.locks);
    for (const KeyCode key : c.held) XTestFakeKeyEvent(display, key, True, CurrentTime);
    XSync(display, False);
    window->text();  // the window has seen the modifier presses

    injector->typeText(text);
    injector->typeText("xy");
    injector->deleteBefore(2);
    EXPECT_EQ(window->text(), text) << c.name;
    EXPECT_EQ(lockedModifiers(display), c.locks) << c.name;
    for (const KeyCode key : c.held) {
      EXPECT_TRUE(keyIsDown(display, key)) << c.name;
      XTestFakeKeyEvent(display, key, False, CurrentTime);
    }
    XkbLockModifiers(display, XkbUseCoreKbd, c.locks, 0);
    XSync(display, False);
  }
}

TEST_F(XTestInjectorIntegration, WaylandSessionWithXWaylandWarnsOnceAndTypes) {
  test::ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "wayland");
  test::LogCapture log;
  auto waylandInjector =
      makeXTestInjector({.displayName = xvfb->name(), .mappingSettle = std::chrono::milliseconds(25)});
  waylandInjector->typeText("one");
  waylandInjector->typeText(" two");
  EXPECT_EQ(window->text(), "one two");
  EXPECT_EQ(log.count({"WARN", "xtestInjector: wayland session — keystrokes reach X11 (XWayland) windows only"}), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(XTestInjectorIntegration, ForegroundProgramIsTheFocusedWindowsExecutable) {
  EXPECT_EQ(foregroundWindow(xvfb->name()), window->windowId());
  EXPECT_EQ(foregroundAppName(xvfb->name()), test::TestWindow::executableName());
  EXPECT_EQ(foregroundAppName(xvfb->name()), "velquarin_test_window");
}

TEST_F(XTestInjectorIntegration, WindowManagersActiveWindowComesFirst) {
  // Act as a window manager: another window of this process is the active one.
  const Window root = DefaultRootWindow(display);
  const Window other = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, other, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const long active = static_cast<long>(other);
  const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(display, root, activeAtom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  XSync(display, False);
  EXPECT_EQ(foregroundWindow(xvfb->name()), other);
  EXPECT_EQ(foregroundAppName(xvfb->name()), executableNameOfProcess(getpid()));

  // A window without a process id gives no name; a window that is gone, no crash.
  XDeleteProperty(display, other, XInternAtom(display, "_NET_WM_PID", False));
  XSync(display, False);
  EXPECT_EQ(foregroundAppName(xvfb->name()), "");
  XDestroyWindow(display, other);
  XSync(display, False);
  EXPECT_EQ(foregroundAppName(xvfb->name()), "");

  // With the property cleared the input focus decides again.
  const long none = 0;
  XChangeProperty(display, root, activeAtom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&none), 1);
  XSync(display, False);
  EXPECT_EQ(foregroundWindow(xvfb->name()), window->windowId());
}

TEST_F(XTestInjectorIntegration, NoFocusMeansUnknownWindow) {
  XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(foregroundWindow(xvfb->name()), kUnknownWindow);
  EXPECT_EQ(foregroundAppName(xvfb->name()), "");
}

// GTK reads the keymap through XKB and again after every change, on its own
// time: what it shows must be exactly what was typed, with Caps Lock on too
// and across the rebinding of a long text.
TEST(XTestInjectorGtkIntegration, AGtkTextFieldReceivesExactlyWhatIsTyped) {
  test::TempDir runtimeDir;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtimeDir.path().string());
  test::XvfbDisplay xvfb;
  test::TestWindow field(xvfb.name(), test::TestWindow::Kind::gtk);
  Display* display = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(display, nullptr);
  const std::vector<KeySym> before = keyboardMapping(display);
  auto injector = makeXTestInjector({.displayName = xvfb.name()});

  const std::string sentence = "Olá, ação rápida: é possível ditar frases longas com acentuação correta já.";
  injector->typeText(sentence);
  EXPECT_EQ(field.text(), sentence);
  injector->deleteBefore(core::codePointCount("correta já."));
  injector->typeText("certa!");
  EXPECT_EQ(field.text(), "Olá, ação rápida: é possível ditar frases longas com acentuação certa!");

  field.clear();
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
  XSync(display, False);
  injector->typeText("hello World olá");
  EXPECT_EQ(field.text(), "hello World olá");
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
  XSync(display, False);

  field.clear();
  std::string longText;
  for (char32_t cp = 0x0100; cp < 0x0100 + 60; ++cp) core::appendUtf8(longText, cp);
  injector->typeText(longText);
  EXPECT_EQ(field.text(), longText);

  injector.reset();
  EXPECT_EQ(keyboardMapping(display), before);
  XCloseDisplay(display);
}

// A display number nobody runs.
constexpr const char* kMissingDisplay = ":64999";

TEST(XTestInjectorTest, WithoutADisplayOneWarningAndNothingElse) {
  test::ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  test::LogCapture log;
  auto injector = makeXTestInjector({.displayName = kMissingDisplay});
  injector->typeText("hello");
  injector->deleteBefore(5);
  EXPECT_EQ(log.count({"WARN", "xtestInjector: XOpenDisplay failed", "display=:64999"}), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(XTestInjectorTest, WaylandSessionWithoutXSaysSo) {
  test::ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "wayland");
  test::LogCapture log;
  auto injector = makeXTestInjector({.displayName = kMissingDisplay});
  injector->typeText("hello");
  injector->typeText("again");
  EXPECT_EQ(log.count({"WARN", "xtestInjector: wayland session without an X display"}), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(XTestInjectorTest, ForegroundIsUnknownWithoutADisplay) {
  EXPECT_EQ(foregroundWindow(kMissingDisplay), kUnknownWindow);
  EXPECT_EQ(foregroundAppName(kMissingDisplay), "");
}

TEST(ForegroundProgramTest, ExecutableNameIsTheBaseNameOfTheImage) {
  EXPECT_EQ(executableNameOfProcess(getpid()), "velquarin_tests_injection");
  EXPECT_EQ(executableNameOfProcess(0), "");
  EXPECT_EQ(executableNameOfProcess(-1), "");
}

}  // namespace
}  // namespace velquarin::injection
