// Corrections through the real rewriter link and its thread: the typing desk
// with a recording injector, a scripted rewrite service that answers when
// the test lets it, and the user's presses and focus as the test makes them.
#include "app/rewriter_link.h"

#include <gtest/gtest.h>

#include "dictation_fakes.h"
#include "support/log_capture.h"

namespace velquarin::app {
namespace {

using test::waitFor;

// The desk, the link and the scripted world around them.
struct CorrectionBench {
  explicit CorrectionBench(test::LogCapture& capture) : log(capture) {
    desk.setInjector(std::make_unique<test::RecordingInjector>(keys));
    desk.setUserInputMonitor(userInput);
    core::TextOutputSettings output;
    output.typedSuffix = ". ";
    desk.setTextOutput(output);
    core::RewriteSettings rewrite;
    rewrite.enabled = true;
    rewrite.apiKey = "test-key";
    rewrite.model = "test/model";
    desk.setRewriteSettings(rewrite);
    injection::RewriterEnvironment environment;
    environment.post = service.post();
    environment.foregroundWindow = [] { return injection::WindowId{42}; };
    link = connectRewriter(desk, environment);
  }
  ~CorrectionBench() {
    service.release();
    link.reset();
  }

  // A phrase as the batch road delivers it.
  void typePhrase(const std::string& text) {
    UtteranceNumbers unnumbered;
    desk.beginDelivery().typeUtterance(text, unnumbered, "en");
  }
  // The rewriter's verdicts so far.
  std::size_t answered() { return log.count({"rewrite: rewrite applied="}); }

  test::LogCapture& log;
  std::atomic<injection::WindowId> focused{42};
  TypingDesk desk{TypingDeskSeams{[this] { return focused.load(); }, {}}};
  std::shared_ptr<test::Keystrokes> keys = std::make_shared<test::Keystrokes>();
  std::shared_ptr<test::FakeUserInput> userInput = std::make_shared<test::FakeUserInput>();
  test::ScriptedRewriteService service;
  std::unique_ptr<RewriterLink> link;
};

class RewriterLinkTest : public ::testing::Test {
 protected:
  test::LogCapture log;
};

TEST_F(RewriterLinkTest, ACorrectionIsAppliedOnlyWhileNothingCouldHaveChangedTheText) {
  struct Case {
    const char* name;
    std::function<void(CorrectionBench&)> meanwhile;
    const char* skipReason;  // nullptr: applied
  };
  const std::vector<Case> cases = {
      {"untouched", [](CorrectionBench&) {}, nullptr},
      {"a key press", [](CorrectionBench& b) { ++b.userInput->presses; },
       "the user pressed a key or button since it was typed"},
      {"another window", [](CorrectionBench& b) { b.focused = 43; }, "the focused window changed"},
      {"no focus", [](CorrectionBench& b) { b.focused = injection::kUnknownWindow; }, "the focused window changed"},
      {"presses not watched", [](CorrectionBench& b) { b.userInput->watching = false; },
       "the user's key presses cannot be watched"},
      {"dictation stopped", [](CorrectionBench& b) { b.desk.dropCorrections(); }, "dictation was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    CorrectionBench bench(log);
    bench.service.hold();
    bench.service.queueReply("hello world");
    bench.typePhrase("helo wurld");
    ASSERT_TRUE(waitFor([&] { return bench.service.requests() == 1; }));  // on its way
    c.meanwhile(bench);
    bench.service.release();
    ASSERT_TRUE(waitFor([&] { return bench.answered() == 1; }));
    if (c.skipReason) {
      EXPECT_EQ(bench.keys->snapshot(), (std::vector<std::string>{"type:helo wurld. "}));
      EXPECT_EQ(log.count({"velquarinApp: correction skipped", std::string("reason=") + c.skipReason}), 1u);
      EXPECT_EQ(log.count({"rewrite applied=no"}), 1u);
    } else {
      EXPECT_EQ(bench.keys->snapshot(),
                (std::vector<std::string>{"type:helo wurld. ", "erase:12", "type:hello world. "}));
      EXPECT_EQ(log.count({"correction skipped"}), 0u);
      EXPECT_EQ(bench.desk.snapshot().lastTyped, "hello world");
    }
  }
}

// The correction of a phrase arrives after the next phrase was typed: it is
// not applied (it would erase the new phrase), and the correction of the new
// phrase, which the rewriter takes next, is.
TEST_F(RewriterLinkTest, ANewPhraseTypedWhileACorrectionIsOnItsWayWins) {
  CorrectionBench bench(log);
  test::ScriptedRewriteService& service = bench.service;
  service.hold();
  service.queueReply("First one");
  service.queueReply("Second one");
  bench.typePhrase("first won");
  ASSERT_TRUE(waitFor([&] { return service.requests() == 1; }));
  bench.typePhrase("second won");
  service.release();
  ASSERT_TRUE(waitFor([&] { return bench.answered() == 2; }));
  EXPECT_EQ(log.count({"velquarinApp: correction skipped", "reason=more was typed since"}), 1u);
  EXPECT_EQ(bench.keys->snapshot(),
            (std::vector<std::string>{"type:first won. ", "type:second won. ", "erase:12", "type:Second one. "}));
  EXPECT_EQ(bench.desk.snapshot().typingContext, "first won Second one");
}

// A press of the user after a correction counts against the next one.
TEST_F(RewriterLinkTest, AnAppliedCorrectionIsGuardedLikeTypedText) {
  CorrectionBench bench(log);
  test::ScriptedRewriteService& service = bench.service;
  service.queueReply("Hello world");
  bench.typePhrase("helo world");
  ASSERT_TRUE(waitFor([&] { return bench.answered() == 1; }));
  ASSERT_EQ(log.count({"rewrite applied=yes"}), 1u);
  const std::uint64_t sequence = bench.desk.snapshot().typedCounter;
  ++bench.userInput->presses;
  EXPECT_FALSE(bench.desk.applyRewrite(sequence, 11, "Hello, world"));
  EXPECT_EQ(log.count({"reason=the user pressed a key or button since it was typed"}), 1u);
}

}  // namespace
}  // namespace velquarin::app
