// The typing desk alone: deliveries made by the test, a recording injector,
// and corrections handed in as the rewriter hands them.
#include "app/typing_desk.h"

#include <gtest/gtest.h>

#include "dictation_fakes.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_data.h"
#include "support/test_window.h"
#include "support/xvfb_display.h"

namespace velquarin::app {
namespace {

class TypingDeskTest : public ::testing::Test {
 protected:
  TypingDeskTest() {
    desk.setInjector(std::make_unique<test::RecordingInjector>(keys));
    desk.setUserInputMonitor(userInput);
    desk.setRewriteHooks(
        {[this](injection::RewriteRequest request) { offers.push_back(std::move(request)); }, [this] { ++clears; }});
  }

  TypingDeskSeams seams() {
    TypingDeskSeams s;
    s.foregroundWindow = [this] { return window; };
    s.foregroundAppName = [] { return std::string("code"); };
    return s;
  }

  // A batch delivery: prefix, shaped text, suffix; then the record.
  std::string deliver(const std::string& raw, const std::string& language = "en") {
    UtteranceNumbers unnumbered;
    return desk.beginDelivery().typeUtterance(raw, unnumbered, language).meant;
  }

  void useTextOutput(const std::string& suffix, const std::string& typedCase = "none") {
    core::TextOutputSettings settings;
    settings.typedSuffix = suffix;
    settings.typedCase = typedCase;
    desk.setTextOutput(settings);
  }

  test::LogCapture log;
  injection::WindowId window = 42;
  TypingDesk desk{seams()};
  std::shared_ptr<test::Keystrokes> keys = std::make_shared<test::Keystrokes>();
  std::shared_ptr<test::FakeUserInput> userInput = std::make_shared<test::FakeUserInput>();
  std::vector<injection::RewriteRequest> offers;
  int clears = 0;
};

TEST_F(TypingDeskTest, ACorrectionErasesTheTextAndSuffixAndTypesTheCorrection) {
  useTextOutput(". ");
  deliver("helo wurld!");  // 11 characters
  const TypingState before = desk.snapshot();
  EXPECT_TRUE(desk.applyRewrite(before.typedCounter, 11, "hello world!"));
  EXPECT_EQ(keys->snapshot(), (std::vector<std::string>{"type:helo wurld!. ", "erase:13", "type:hello world!. "}));
  const TypingState after = desk.snapshot();
  EXPECT_EQ(after.typedCounter, before.typedCounter + 1);
  EXPECT_EQ(after.typingContext, "hello world!");
  EXPECT_EQ(after.lastTyped, "hello world!");
  // The same answer again: the counter moved on, nothing happens.
  EXPECT_FALSE(desk.applyRewrite(before.typedCounter, 11, "hello world!"));
}

TEST_F(TypingDeskTest, ACorrectionIsAppliedOnlyWhenEveryRuleHolds) {
  useTextOutput("", "upper");
  deliver("one");
  const std::uint64_t first = desk.snapshot().typedCounter;
  deliver("two");
  EXPECT_FALSE(desk.applyRewrite(first, 3, "won"));  // something was typed since
  const std::uint64_t now = desk.snapshot().typedCounter;
  EXPECT_FALSE(desk.applyRewrite(now, 3, "two"));  // equal once shaped (upper case)
  EXPECT_FALSE(desk.applyRewrite(now, 3, "   "));  // blanks only
  EXPECT_EQ(keys->snapshot().size(), 2u);
  desk.setUserInputMonitor(nullptr);  // the user's presses cannot be seen: never erase
  EXPECT_FALSE(desk.applyRewrite(now, 3, "TOO"));
  EXPECT_EQ(log.count({"correction skipped", "reason=the user's key presses cannot be watched"}), 1u);
  desk.release();
  EXPECT_FALSE(desk.applyRewrite(now, 3, "TOO"));  // no injector
}

// One BackSpace removes one character on X11, so the erase count is in
// characters: an emoji is one keystroke, not two UTF-16 units.
TEST_F(TypingDeskTest, TheEraseCountIsInCharacters) {
  useTextOutput(" \u2014 ");
  deliver("ok \U0001F600 caf\u00e9");
  EXPECT_TRUE(desk.applyRewrite(desk.snapshot().typedCounter, 11, "OK \U0001F600 caf\u00e9"));
  EXPECT_EQ(keys->snapshot()[1], "erase:12");  // 9 characters + 3 of the suffix
}

TEST_F(TypingDeskTest, EachTypedTextIsOfferedForARewriteWithItsContext) {
  core::RewriteSettings rewrite;
  rewrite.sendAppName = true;
  desk.setRewriteSettings(rewrite);
  deliver("one");
  deliver("two");
  window = 43;  // the user moved to another window
  deliver("three", "");
  rewrite.sendAppName = false;
  desk.setRewriteSettings(rewrite);
  deliver("four");
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(offers[0].text, "one");
  EXPECT_EQ(offers[0].priorContext, "");
  EXPECT_EQ(offers[0].appName, "code");
  EXPECT_EQ(offers[0].language, "en");
  EXPECT_EQ(offers[0].window, 42u);
  EXPECT_EQ(offers[0].sequence, 1u);
  EXPECT_EQ(offers[1].priorContext, "one");
  EXPECT_EQ(offers[1].sequence, 2u);
  EXPECT_EQ(offers[2].priorContext, "");
  EXPECT_EQ(offers[2].window, 43u);
  EXPECT_EQ(offers[2].language, "");
  EXPECT_EQ(offers[3].priorContext, "three");
  EXPECT_EQ(offers[3].appName, "");
  desk.clearPendingRewrite();
  EXPECT_EQ(clears, 1);
}

// A live utterance is typed in pieces, each its own delivery; the record at
// its end makes the whole of it what a correction replaces.
TEST_F(TypingDeskTest, AnUtteranceTypedInPiecesIsCorrectedWhole) {
  useTextOutput(".");
  {
    TypingDesk::Delivery delivery = desk.beginDelivery();
    delivery.type("one");
  }
  {
    TypingDesk::Delivery delivery = desk.beginDelivery();
    delivery.type(" two");
    delivery.type(".");
    delivery.record("one two", ".", "en");
  }
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].sequence, 3u);
  EXPECT_TRUE(desk.applyRewrite(offers[0].sequence, 7, "One, two"));
  EXPECT_EQ(keys->snapshot(),
            (std::vector<std::string>{"type:one", "type: two", "type:.", "erase:8", "type:One, two."}));
}

// Typing that fails (the X server refuses the keys, no keycode is free) must
// never make a correction erase what the user had in the window before.
TEST_F(TypingDeskTest, OnlyWhatReachedTheWindowIsRecordedAndCorrected) {
  useTextOutput(". ");
  keys->window = "mine: ";
  keys->limit(0);
  deliver("helo");  // nothing goes out
  EXPECT_TRUE(offers.empty());
  EXPECT_EQ(desk.snapshot().typingContext, "");
  keys->limit(3);
  deliver("helo wurld");  // "hel" goes out
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].text, "hel");
  EXPECT_EQ(desk.snapshot().lastSuffix, "");
  keys->limit(std::nullopt);
  EXPECT_TRUE(desk.applyRewrite(offers[0].sequence, 3, "help"));
  EXPECT_EQ(keys->snapshot(), (std::vector<std::string>{"type:hel", "erase:3", "type:help. "}));
  EXPECT_EQ(keys->windowText(), "mine: help. ");
  EXPECT_EQ(desk.snapshot().typedCounter, 3u);
}

TEST_F(TypingDeskTest, ACorrectionThatStopsShortIsRecordedAsFarAsItWent) {
  useTextOutput(". ");
  keys->window = "mine: ";
  deliver("helo");
  keys->limit(6 + 3);  // the erase, then "hel" of the retype
  EXPECT_FALSE(desk.applyRewrite(desk.snapshot().typedCounter, 4, "hello"));
  EXPECT_EQ(log.count({"WARN", "velquarinApp: correction partly typed", "sent=3", "requested=7"}), 1u);
  EXPECT_EQ(keys->windowText(), "mine: hel");
  EXPECT_EQ(desk.snapshot().lastTyped, "hel");
  EXPECT_EQ(desk.snapshot().typingContext, "hel");

  keys->limit(1);  // one BackSpace: the retype would land after "he"
  EXPECT_FALSE(desk.applyRewrite(desk.snapshot().typedCounter, 3, "help"));
  EXPECT_EQ(
      log.count({"WARN", "velquarinApp: correction not typed \u2014 the erase stopped short", "sent=1", "requested=3"}),
      1u);
  EXPECT_EQ(keys->windowText(), "mine: he");
  EXPECT_EQ(desk.snapshot().lastTyped, "he");

  keys->limit(std::nullopt);
  EXPECT_TRUE(desk.applyRewrite(desk.snapshot().typedCounter, 2, "hello"));
  EXPECT_EQ(keys->windowText(), "mine: hello. ");
}

// A suffix that the user changes before a correction arrives: the erase
// counts the suffix that was typed.
TEST_F(TypingDeskTest, TheEraseCountsTheSuffixAsItWasTyped) {
  useTextOutput(".");
  keys->window = "mine: ";
  deliver("helo");
  useTextOutput("!!! ");
  EXPECT_TRUE(desk.applyRewrite(desk.snapshot().typedCounter, 4, "hello"));
  EXPECT_EQ(keys->windowText(), "mine: hello!!! ");
}

// The real injector on a display whose every keycode is taken: a text that
// needs a free keycode does not go out, is not offered for a rewrite and so
// is never erased; a correction that cannot be typed leaves the record
// empty, so nothing more is erased after it.
TEST(TypingDeskIntegration, TextThatCouldNotBeTypedIsNeverErased) {
  test::TempDir runtimeDir;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtimeDir.path().string());
  test::XvfbDisplay xvfb;
  test::TestWindow window(xvfb.name());
  test::LogCapture log;
  const injection::XTestInjectorOptions options{.displayName = xvfb.name(),
                                                .mappingSettle = std::chrono::milliseconds(25)};
  test::OfferedRewrites offered;
  TypingDesk desk{TypingDeskSeams{[&] { return injection::WindowId{window.windowId()}; }, {}}};
  desk.setInjector(injection::makeXTestInjector(options));
  desk.setUserInputMonitor(std::make_shared<test::FakeUserInput>());
  desk.setRewriteHooks(offered.hooks());
  core::TextOutputSettings output;
  output.typedSuffix = ".";
  desk.setTextOutput(output);
  UtteranceNumbers unnumbered;
  auto deliver = [&](const std::string& text) { desk.beginDelivery().typeUtterance(text, unnumbered, "pt"); };
  injection::makeXTestInjector(options)->typeText("mine ");  // the user's own text, on keys the keyboard has
  xvfb.occupyEmptyKeycodes();

  deliver("a\u00e7\u00e3o");
  EXPECT_TRUE(offered.take().empty());
  EXPECT_EQ(window.text(), "mine ");

  deliver("ok");
  const std::vector<injection::RewriteRequest> offers = offered.take();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_FALSE(desk.applyRewrite(offers[0].sequence, 2, "ol\u00e1"));
  EXPECT_EQ(log.count({"WARN", "velquarinApp: correction not typed", "sent=0", "requested=4"}), 1u);
  EXPECT_EQ(window.text(), "mine ");
  EXPECT_EQ(desk.snapshot().lastTyped, "");
  EXPECT_EQ(desk.snapshot().lastSuffix, "");
}

}  // namespace
}  // namespace velquarin::app
