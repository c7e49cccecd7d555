// The live road alone: frames fed straight into its live span gate, a
// scripted live engine, results handed in as the engine's receive thread
// would, the typing desk with a recording injector and the diagnostics
// writer on a temporary folder.
#include "app/live_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dictation_fakes.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

using test::waitFor;
using namespace std::chrono_literals;

// Counts what the live worker asks of the engine; a send can be held to
// stall the worker.
class ScriptedLiveEngine : public stt::ILiveStt {
 public:
  void open(const stt::EngineSetup&, stt::LiveResultCallback onResult) override { onResult_ = std::move(onResult); }
  void sendAudio(const float*, std::size_t count) override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !hold_; });
    samplesSent += count;
  }
  void finalize() override { ++finalizes; }
  void keepAlive() override { ++keepAlives; }
  void close() override {}
  std::string displayName() const override { return "Scripted (live)"; }

  void holdSends(bool on) {
    {
      std::lock_guard lock(mutex_);
      hold_ = on;
    }
    released_.notify_all();
  }

  std::atomic<std::size_t> samplesSent{0};
  std::atomic<int> finalizes{0};
  std::atomic<int> keepAlives{0};

 private:
  stt::LiveResultCallback onResult_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
};

stt::LiveResult finalResult(std::string text, std::int64_t startMs, bool fromFinalize = false) {
  stt::LiveResult r;
  r.text = std::move(text);
  r.final = true;
  r.fromFinalize = fromFinalize;
  r.startMs = startMs;
  r.language = "pt";
  return r;
}

class LivePipelineTest : public ::testing::Test {
 protected:
  LivePipelineTest() {
    logs.folder = (temp.path() / "diagnostics").string();
    logs.keepFor[core::LogKind::Metrics] = "7d";
    logs.keepFor[core::LogKind::Transcripts] = "7d";
    desk.setInjector(std::make_unique<test::RecordingInjector>(keys));
  }
  ~LivePipelineTest() override {
    engine.holdSends(false);
    pipeline.stop();
    diagnostics.close();
  }

  void start() {
    diagnostics.open(logs, std::time(nullptr));
    desk.setTextOutput(textOutput);
    pipeline.configure(vad);
    LiveRun run;
    run.engine = &engine;
    run.engineId = "deepgram";
    run.model = "nova-3";
    run.addIndex = addIndex;
    pipeline.begin(run);
    pipeline.startWorker();
  }

  // One span through the gate, up to its close and the engine's finalize.
  void speakAndClose(int speech = 10) {
    const int before = engine.finalizes.load();
    test::feedUtterance(pipeline, speech);
    ASSERT_TRUE(waitFor([&] { return engine.finalizes.load() == before + 1; }));
  }

  std::vector<std::string> typed() { return test::typedTexts(*keys); }
  std::filesystem::path kindFolder(const char* id) { return temp.path() / "diagnostics" / id; }
  std::vector<std::string> kindLines(const char* id) { return test::runFileLines(kindFolder(id)); }

  test::TempDir temp;
  test::LogCapture log;
  test::FakeHost host;
  test::FakeClock clock{test::kClockStart};
  audio::VadSettings vad;
  core::LogSettings logs;
  core::TextOutputSettings textOutput;
  bool addIndex = false;
  ScriptedLiveEngine engine;
  std::shared_ptr<test::Keystrokes> keys = std::make_shared<test::Keystrokes>();
  DiagnosticsWriter diagnostics;
  TypingDesk desk{TypingDeskSeams{[] { return injection::WindowId{42}; }, {}}};
  LivePipeline pipeline{host, desk, diagnostics, clock};
};

TEST_F(LivePipelineTest, PiecesAreTypedAsTheyComeWithPrefixNumberAndSuffix) {
  addIndex = true;
  textOutput.typedPrefix = ">";
  textOutput.typedSuffix = ". ";
  textOutput.typedCase = "upper";
  start();
  speakAndClose();
  EXPECT_GT(engine.samplesSent.load(), 0u);
  pipeline.onLiveResult(finalResult("one", 100));
  pipeline.onLiveResult(finalResult("two", 600));
  EXPECT_EQ(typed(), (std::vector<std::string>{">(1) ONE", " TWO"}));  // typed while the utterance is open
  pipeline.onLiveResult(finalResult("three", 1100, true));
  EXPECT_EQ(typed(), (std::vector<std::string>{">(1) ONE", " TWO", " THREE", ". "}));
  EXPECT_EQ(log.count({"live delivered", "chars=17", "pieces=3", "outcome=typed"}), 1u);

  speakAndClose();
  pipeline.onLiveResult(finalResult("four", 2000, true));
  EXPECT_EQ(typed().back(), ". ");
  EXPECT_EQ(typed()[4], ">(2) FOUR");

  const auto transcripts = kindLines("transcripts");
  ASSERT_EQ(transcripts.size(), 2u);
  EXPECT_NE(transcripts[0].find("(1) ONE TWO THREE"), std::string::npos) << transcripts[0];
  ASSERT_EQ(kindLines("metrics").size(), 3u);  // header and two rows
  EXPECT_NE(kindLines("metrics")[1].find(",deepgram,nova-3,pt,"), std::string::npos) << kindLines("metrics")[1];

  // A new start numbers from 1 again.
  pipeline.stop();
  start();
  speakAndClose();
  pipeline.onLiveResult(finalResult("five", 3000, true));
  EXPECT_EQ(typed()[6], ">(1) FIVE");
}

// Pieces the X server refuses: the utterance is recorded as far as it
// reached the window, a correction erases only that, and an utterance of
// which nothing went out gets no suffix, no rewrite and rows that say so.
TEST_F(LivePipelineTest, PiecesThatDidNotReachTheWindowAreNeverErased) {
  textOutput.typedPrefix = ">";
  textOutput.typedSuffix = ". ";
  test::OfferedRewrites offered;
  desk.setUserInputMonitor(std::make_shared<test::FakeUserInput>());
  desk.setRewriteHooks(offered.hooks());
  keys->window = "mine: ";
  start();
  speakAndClose();
  pipeline.onLiveResult(finalResult("one", 100));
  keys->limit(0);
  pipeline.onLiveResult(finalResult("two", 600));
  pipeline.onLiveResult(finalResult("three", 1100, true));
  EXPECT_EQ(log.count({"WARN", "velquarinApp: utterance partly typed", "sent=4", "requested=16"}), 1u);
  EXPECT_EQ(log.count({"live delivered", "chars=3", "pieces=3", "outcome=partly typed"}), 1u);
  const std::vector<injection::RewriteRequest> offers = offered.take();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].text, "one");
  keys->limit(std::nullopt);
  EXPECT_TRUE(desk.applyRewrite(offers[0].sequence, 3, "One"));
  EXPECT_EQ(keys->windowText(), "mine: >One. ");

  keys->limit(0);
  speakAndClose();
  pipeline.onLiveResult(finalResult("four", 2000, true));
  EXPECT_EQ(log.count({"WARN", "velquarinApp: utterance not typed", "sent=0", "requested=5"}), 1u);
  EXPECT_EQ(log.count({"live delivered", "chars=0", "pieces=1", "outcome=not typed"}), 1u);
  EXPECT_TRUE(offered.take().empty());
  keys->limit(std::nullopt);
  EXPECT_EQ(keys->windowText(), "mine: >One. ");

  const auto transcripts = kindLines("transcripts");
  ASSERT_EQ(transcripts.size(), 2u);
  EXPECT_NE(transcripts[0].find("\tpartly typed\tone two three\t\u2192\tone"), std::string::npos) << transcripts[0];
  EXPECT_NE(transcripts[1].find("\tnot typed\tfour"), std::string::npos) << transcripts[1];
  EXPECT_EQ(transcripts[1].find("\u2192"), std::string::npos) << transcripts[1];
  const auto metrics = kindLines("metrics");
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_NE(metrics[1].find(",3,partly typed"), std::string::npos) << metrics[1];
  EXPECT_NE(metrics[2].find(",0,not typed"), std::string::npos) << metrics[2];
}

// A final that shapes to nothing (blanks, or only characters the user has
// removed) is no piece: it gets neither the prefix, the number nor a blank,
// and an utterance of nothing else types no suffix and offers no rewrite.
TEST_F(LivePipelineTest, AFinalThatShapesToNothingIsNotFramed) {
  addIndex = true;
  textOutput = test::framingOutput();
  test::OfferedRewrites offered;
  desk.setRewriteHooks(offered.hooks());
  start();
  speakAndClose();
  pipeline.onLiveResult(finalResult("?!", 100));
  pipeline.onLiveResult(finalResult("two", 600));
  pipeline.onLiveResult(finalResult("  ", 1100, true));
  EXPECT_EQ(typed(), (std::vector<std::string>{">(1) two", ". "}));
  EXPECT_EQ(log.count({"live delivered", "chars=7", "pieces=1", "outcome=typed"}), 1u);

  speakAndClose();
  pipeline.onLiveResult(finalResult("!", 2000));
  pipeline.onLiveResult(finalResult(" \t", 2500, true));
  EXPECT_EQ(typed().size(), 2u);
  EXPECT_EQ(log.count({"live delivered", "chars=0", "pieces=0", "outcome=empty"}), 1u);
  const std::vector<injection::RewriteRequest> offers = offered.take();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].text, "(1) two");

  speakAndClose();
  pipeline.onLiveResult(finalResult("three", 3000, true));
  EXPECT_EQ(typed()[2], ">(2) three");
  const auto transcripts = kindLines("transcripts");
  ASSERT_EQ(transcripts.size(), 3u);
  EXPECT_NE(transcripts[1].find("\tempty\t"), std::string::npos) << transcripts[1];
}

TEST_F(LivePipelineTest, AnUtteranceWithoutAFinalEndsEmptyAtTheDeadline) {
  textOutput.typedSuffix = ". ";
  start();
  speakAndClose();
  clock.advance(1900ms);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(log.count({"live delivered"}), 0u);
  clock.advance(200ms);
  ASSERT_TRUE(waitFor([&] { return log.count({"live delivered", "chars=0", "pieces=0", "outcome=empty"}) == 1; }));
  EXPECT_TRUE(typed().empty());  // no suffix without text
  // The rows are written just after the line is logged, on the worker.
  ASSERT_TRUE(waitFor([&] { return kindLines("metrics").size() == 2u && kindLines("transcripts").size() == 1u; }));
  EXPECT_NE(kindLines("metrics")[1].find(",empty"), std::string::npos) << kindLines("metrics")[1];
  EXPECT_EQ(kindLines("transcripts").size(), 1u);
}

TEST_F(LivePipelineTest, AFinalAfterTheDeadlineStartsTheNextUtterance) {
  start();
  speakAndClose();
  pipeline.onLiveResult(finalResult("hello", 100));
  clock.advance(2100ms);
  ASSERT_TRUE(waitFor([&] { return log.count({"live delivered", "pieces=1", "outcome=typed"}) == 1; }));
  pipeline.onLiveResult(finalResult("late", 900));
  EXPECT_EQ(typed(), (std::vector<std::string>{"hello", "", "late"}));  // "late" is a first piece again
}

// The deadline on the live worker and a final on the receiver may end an
// utterance at the same moment: whichever does, its suffix goes out once and
// the next utterance starts afresh.
TEST_F(LivePipelineTest, AnUtteranceEndedByTheDeadlineAndAFinalAtOnceEndsOnce) {
  textOutput.typedSuffix = ".";
  start();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string word = "w" + std::to_string(i);
    speakAndClose();
    pipeline.onLiveResult(finalResult(word, 1000 * static_cast<std::int64_t>(i)));
    std::thread receiver([&] { pipeline.onLiveResult(finalResult("", 0, true)); });
    clock.advance(2100ms);
    receiver.join();
    ASSERT_TRUE(waitFor([&] { return log.count({"live delivered", "pieces=1", "outcome=typed"}) == i + 1; }));
    expected.insert(expected.end(), {word, "."});
  }
  pipeline.stop();
  EXPECT_EQ(typed(), expected);
  EXPECT_EQ(desk.snapshot().typingContext, "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9");
}

TEST_F(LivePipelineTest, ARepeatedFinalIsDroppedAndLogged) {
  start();
  speakAndClose();
  pipeline.onLiveResult(finalResult("same", 1000));
  pipeline.onLiveResult(finalResult("same", 1030));
  EXPECT_EQ(typed(), std::vector<std::string>{"same"});
  EXPECT_EQ(log.count({"live repeat dropped", "chars=4"}), 1u);
  pipeline.onLiveResult(finalResult("", 0, true));
  EXPECT_EQ(log.count({"live delivered", "pieces=1"}), 1u);
}

TEST_F(LivePipelineTest, KeepAliveGoesOutAfterThreeSecondsWithoutAudio) {
  start();
  clock.advance(2900ms);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(engine.keepAlives.load(), 0);
  clock.advance(200ms);
  ASSERT_TRUE(waitFor([&] { return engine.keepAlives.load() == 1; }));
  clock.advance(2900ms);
  speakAndClose();  // audio flowing resets the wait
  clock.advance(2900ms);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(engine.keepAlives.load(), 1);
  clock.advance(200ms);
  ASSERT_TRUE(waitFor([&] { return engine.keepAlives.load() == 2; }));
}

TEST_F(LivePipelineTest, EachClosedSpanGivesOneWordsAndOnePhrasesFile) {
  logs.keepFor[core::LogKind::Words] = "7d";
  logs.keepFor[core::LogKind::Phrases] = "7d";
  start();
  speakAndClose();
  speakAndClose(20);
  // The worker writes the files just after it asks for the final: wait until
  // both of the second span's are there and whole.
  ASSERT_TRUE(waitFor([&] {
    const auto words = test::filesIn(kindFolder("words")), phrases = test::filesIn(kindFolder("phrases"));
    std::error_code error;
    return words.size() == 2u && phrases.size() == 2u &&
           std::filesystem::file_size(words[1], error) == std::filesystem::file_size(phrases[1], error);
  }));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto words = test::filesIn(kindFolder("words"))[i];
    const auto phrases = test::filesIn(kindFolder("phrases"))[i];
    EXPECT_EQ(std::filesystem::file_size(words), std::filesystem::file_size(phrases));
  }
}

// The next span starts while the previous utterance waits for its final:
// the utterance's row must still describe its own audio.
TEST_F(LivePipelineTest, AnUtteranceStillOpenWhenTheNextSpanStartsKeepsItsOwnAudio) {
  start();
  speakAndClose(40);
  // The worker logs the span just after it asks for the final.
  ASSERT_TRUE(waitFor([&] { return log.count({"live span closed"}) == 1; }));
  const auto closed = log.matching({"live span closed"});
  ASSERT_EQ(closed.size(), 1u);
  std::string firstSpanMs = closed[0].substr(closed[0].find("ms=") + 3);
  firstSpanMs = firstSpanMs.substr(0, firstSpanMs.find_first_not_of("0123456789"));
  // Speech again before the provider answered the first span.
  const std::vector<float> loud = test::speechFrame();
  for (int i = 0; i < 5; ++i) pipeline.takeFrame(loud.data(), loud.size(), 0.9f);
  ASSERT_TRUE(waitFor([&] { return engine.samplesSent.load() > 40u * 512; }));
  clock.advance(300ms);
  pipeline.onLiveResult(finalResult("first", 100, true));
  const auto rows = kindLines("metrics");
  ASSERT_EQ(rows.size(), 2u);
  // time,audioMs,leadSilenceMs,spans,...,engineMs
  EXPECT_NE(rows[1].find("," + firstSpanMs + ",0,1,"), std::string::npos) << rows[1] << " span ms " << firstSpanMs;
  EXPECT_EQ(log.count({"live delivered", "engineMs=300 "}), 1u);
}

TEST_F(LivePipelineTest, NothingIsTypedOnceStopping) {
  start();
  speakAndClose();
  pipeline.onLiveResult(finalResult("before", 100));
  pipeline.requestStop();
  // The engine's receive thread still delivers while the engine closes.
  std::thread receiver([&] { pipeline.onLiveResult(finalResult("during", 600, true)); });
  receiver.join();
  clock.advance(2100ms);  // nor the deadline
  pipeline.join();
  EXPECT_EQ(typed(), std::vector<std::string>{"before"});
  EXPECT_EQ(log.count({"live result dropped (audio stopped)"}), 1u);
  EXPECT_EQ(log.count({"live delivered"}), 0u);
}

TEST_F(LivePipelineTest, SpanMarkersSurviveAnOverflowOfTheLiveQueue) {
  start();
  engine.holdSends(true);  // a stalled connection
  const std::vector<float> loud = test::speechFrame();
  const std::vector<float> soft = test::quietFrame();
  // Three spans of 25 s (the longest a span may be) and a short one closed by silence.
  for (int i = 0; i < 3 * 782 + 20; ++i) pipeline.takeFrame(loud.data(), loud.size(), 0.9f);
  for (int i = 0; i < 14; ++i) pipeline.takeFrame(soft.data(), soft.size(), 0.1f);
  engine.holdSends(false);
  ASSERT_TRUE(waitFor([&] { return engine.finalizes.load() == 4; }, 10s)) << engine.finalizes.load();
  EXPECT_EQ(log.count({"WARN", "live queue overflow \u2014 oldest audio dropped"}), 1u);
  EXPECT_EQ(log.count({"live span closed"}), 4u);
}

}  // namespace
}  // namespace velquarin::app
