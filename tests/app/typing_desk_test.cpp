// The typing desk alone: deliveries made by the test, a recording injector,
// and corrections handed in as the rewriter hands them.
#include "app/typing_desk.h"

#include <gtest/gtest.h>

#include "dictation_fakes.h"
#include "support/log_capture.h"

namespace velquarin::app {
namespace {

class TypingDeskTest : public ::testing::Test {
 protected:
  TypingDeskTest() {
    desk.setInjector(std::make_unique<test::RecordingInjector>(keys));
    desk.setUserInputMonitor(userInput);
    desk.setRewriteHooks({[this](injection::RewriteRequest request) { offers.push_back(std::move(request)); },
                          [this] { ++clears; }});
  }

  TypingDeskSeams seams() {
    TypingDeskSeams s;
    s.foregroundWindow = [this] { return window; };
    s.foregroundAppName = [] { return std::string("code"); };
    return s;
  }

  // A batch delivery: prefix, shaped text, suffix; then the record.
  std::string deliver(const std::string& raw, const std::string& language = "en") {
    TypingDesk::Delivery delivery = desk.beginDelivery();
    const std::string text = delivery.shape(raw);
    delivery.type(delivery.shaping().typedPrefix + text + delivery.shaping().typedSuffix);
    delivery.record(text, language);
    return text;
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
    delivery.record("one two", "en");
  }
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].sequence, 3u);
  EXPECT_TRUE(desk.applyRewrite(offers[0].sequence, 7, "One, two"));
  EXPECT_EQ(keys->snapshot(), (std::vector<std::string>{"type:one", "type: two", "type:.", "erase:8", "type:One, two."}));
}

}  // namespace
}  // namespace velquarin::app
