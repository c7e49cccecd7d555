// The batch road alone: frames fed straight into its span gate, the real
// phrase grouper, a scripted engine, the typing desk with a recording
// injector, and the diagnostics writer on a temporary folder.
#include "app/batch_pipeline.h"

#include <gtest/gtest.h>

#include "dictation_fakes.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

using test::waitFor;
using namespace std::chrono_literals;

class BatchPipelineTest : public ::testing::Test {
 protected:
  BatchPipelineTest() {
    phrasing.perSpan = true;  // one phrase per span unless a test says otherwise
    logs.folder = (temp.path() / "diagnostics").string();
    logs.keepFor[core::LogKind::Metrics] = "7d";
    logs.keepFor[core::LogKind::Transcripts] = "7d";
    desk.setInjector(std::make_unique<test::RecordingInjector>(keys));
  }
  ~BatchPipelineTest() override {
    pipeline.stop();
    diagnostics.close();
  }

  void start(const std::string& engineId = "whisperCpp") {
    diagnostics.open(logs, std::time(nullptr));
    desk.setTextOutput(textOutput);
    pipeline.configure(vad, phrasing);
    BatchRun run;
    run.engine = &engine;
    run.engineId = engineId;
    run.model = "ggml-medium-q5_0.bin";
    run.localEngine = engineId == "whisperCpp";
    run.addIndex = addIndex;
    pipeline.start(run);
  }

  std::vector<std::string> typed() { return test::typedTexts(*keys); }
  std::filesystem::path kindFolder(const char* id) { return temp.path() / "diagnostics" / id; }
  std::vector<std::string> kindLines(const char* id) { return test::runFileLines(kindFolder(id)); }
  std::size_t filesIn(const char* id) { return test::filesIn(kindFolder(id)).size(); }

  test::TempDir temp;
  test::LogCapture log;
  test::FakeHost host;
  test::FakeClock clock{test::kClockStart};
  audio::VadSettings vad;
  audio::PhrasingSettings phrasing;
  core::LogSettings logs;
  core::TextOutputSettings textOutput;
  bool addIndex = false;
  std::shared_ptr<test::EngineScript> engineScript = std::make_shared<test::EngineScript>();
  test::ScriptedEngine engine{engineScript};
  std::shared_ptr<test::Keystrokes> keys = std::make_shared<test::Keystrokes>();
  DiagnosticsWriter diagnostics;
  TypingDesk desk{TypingDeskSeams{[] { return injection::WindowId{42}; }, {}}};
  BatchPipeline pipeline{host, desk, diagnostics, clock};
};

TEST_F(BatchPipelineTest, PhrasesAreTypedWithNumberCaseAndAffixes) {
  addIndex = true;
  textOutput.typedPrefix = ">";
  textOutput.typedSuffix = ". ";
  textOutput.typedCase = "upper";
  textOutput.typedRemove = ",";
  engineScript->add("  hello,   world ");
  engineScript->add("second");
  engineScript->add("third");
  start();
  for (int i = 0; i < 3; ++i) test::feedUtterance(pipeline);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 3; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{">(1) HELLO WORLD. ", ">(2) SECOND. ", ">(3) THIRD. "}));
  // The first span has no pre-roll yet: speech and closing silence, 10 + 13
  // frames; the next ones carry 8 frames of pre-roll... less the one quiet
  // frame that was left over.
  EXPECT_EQ(engineScript->inputs[0], 23u * 512);
  EXPECT_EQ(engineScript->inputs[1], 24u * 512);
  EXPECT_EQ(log.count({"LOG ", "velquarinApp: transcript", "chars=12"}), 1u);
  pipeline.stop();

  const auto metrics = kindLines("metrics");
  ASSERT_EQ(metrics.size(), 4u);
  EXPECT_EQ(metrics[0], std::string(kMetricsHeader));
  EXPECT_NE(metrics[1].find(",736,0,1,"), std::string::npos) << metrics[1];  // 23 frames, lead 0
  EXPECT_NE(metrics[1].find(",whisperCpp,ggml-medium-q5_0.bin,pt,"), std::string::npos) << metrics[1];
  EXPECT_NE(metrics[1].find(",-0.2000,15,typed"), std::string::npos) << metrics[1];
  const auto transcripts = kindLines("transcripts");
  ASSERT_EQ(transcripts.size(), 3u);
  EXPECT_NE(transcripts[0].find("\ttyped\thello, world\t\u2192\t(1) HELLO WORLD"), std::string::npos);
  EXPECT_EQ(desk.snapshot().typingContext, "(1) HELLO WORLD (2) SECOND (3) THIRD");
}

TEST_F(BatchPipelineTest, EmptyAndUnsureResultsAreDroppedWithTheirRowsAndTakeNoNumber) {
  addIndex = true;
  engineScript->add("");
  engineScript->add("unsure", -1.0001f);
  engineScript->add("edge", -1.0f);
  engineScript->add("   ");
  start();
  for (int i = 0; i < 4; ++i) test::feedUtterance(pipeline);
  ASSERT_TRUE(waitFor([&] { return log.count({"text dropped (nothing left to type)"}) == 1; }));
  pipeline.stop();
  EXPECT_EQ(typed(), std::vector<std::string>{"(1) edge"});
  EXPECT_EQ(log.count({"utterance dropped (empty text)"}), 1u);
  EXPECT_EQ(log.count({"utterance dropped (low confidence)", "logProb=-1.0001"}), 1u);
  EXPECT_EQ(log.count({"velquarinApp: transcript", "chars=0"}), 1u);

  const auto metrics = kindLines("metrics");
  ASSERT_EQ(metrics.size(), 5u);
  EXPECT_NE(metrics[1].find(",0,empty"), std::string::npos) << metrics[1];
  EXPECT_NE(metrics[2].find(",-1.0001,0,low confidence"), std::string::npos) << metrics[2];
  EXPECT_NE(metrics[3].find(",8,typed"), std::string::npos) << metrics[3];
  EXPECT_NE(metrics[4].find(",0,empty"), std::string::npos) << metrics[4];
  const auto transcripts = kindLines("transcripts");
  ASSERT_EQ(transcripts.size(), 3u);  // none for the empty text
  EXPECT_NE(transcripts[0].find("\tlow confidence\tunsure"), std::string::npos);
  EXPECT_EQ(transcripts[0].find("\u2192"), std::string::npos);
}

// An answer that shapes to nothing (blanks, or only characters the user has
// removed) types neither the prefix nor the suffix, takes no number and is
// offered for no rewrite; its rows say "empty".
TEST_F(BatchPipelineTest, AnAnswerThatShapesToNothingIsNotFramed) {
  addIndex = true;
  textOutput = test::framingOutput();
  test::OfferedRewrites offered;
  desk.setRewriteHooks(offered.hooks());
  for (const char* answer : {"?!", " \t ", "next"}) engineScript->add(answer);
  start();
  for (int i = 0; i < 3; ++i) test::feedUtterance(pipeline);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  pipeline.stop();
  EXPECT_EQ(typed(), std::vector<std::string>{">(1) next. "});
  const std::vector<injection::RewriteRequest> offers = offered.take();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].text, "(1) next");
  EXPECT_EQ(log.count({"text dropped (nothing left to type)"}), 2u);
  const auto metrics = kindLines("metrics");
  ASSERT_EQ(metrics.size(), 4u);
  EXPECT_NE(metrics[1].find(",0,empty"), std::string::npos) << metrics[1];
  EXPECT_NE(metrics[2].find(",0,empty"), std::string::npos) << metrics[2];
  EXPECT_NE(metrics[3].find(",8,typed"), std::string::npos) << metrics[3];
}

TEST_F(BatchPipelineTest, OnlyACloudEngineReportsItsConfidenceToTheTray) {
  for (const char* engineId : {"whisperCpp", "openAi"}) {
    SCOPED_TRACE(engineId);
    log.clear();
    engineScript->add("text", 0, 0.8);
    start(engineId);
    test::feedUtterance(pipeline);
    ASSERT_TRUE(waitFor([&] { return log.count({"icon: result"}) == 1; }));
    pipeline.stop();
    diagnostics.close();
  }
  host.runPosted();
  const auto calls = host.trayCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].state, TrayState::result);
  EXPECT_EQ(calls[0].confidence, -1.0);
  EXPECT_EQ(calls[1].confidence, 0.8);
}

TEST_F(BatchPipelineTest, NumberingRestartsAtEveryStart) {
  addIndex = true;
  engineScript->add("a");
  engineScript->add("b");
  start();
  test::feedUtterance(pipeline);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  pipeline.stop();
  pipeline.start(BatchRun{&engine, "whisperCpp", "m", true, true});
  test::feedUtterance(pipeline);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{"(1) a", "(1) b"}));
}

// A stop that comes while the engine runs: the abort reaches the engine even
// when the call cleared an earlier one as it began, and what the engine then
// returns is not typed into whatever window has the focus by now.
TEST_F(BatchPipelineTest, AStopAbortsTheTranscriptionAndNothingIsTypedAfterIt) {
  engineScript->runUntilAborted = true;
  engineScript->add("too late");
  start();
  test::feedUtterance(pipeline);
  ASSERT_TRUE(waitFor([&] { return engineScript->inCall.load(); }));
  const auto before = std::chrono::steady_clock::now();
  pipeline.stop();
  // The engine runs until aborted: a lost abort would hold the stop for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_GE(engineScript->aborts.load(), 1);
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(log.count({"utterance dropped (audio stopped)"}), 1u);
  EXPECT_EQ(desk.snapshot().typedCounter, 0u);
  // The engine ran, so the utterance has its rows, with nothing typed.
  const auto metrics = kindLines("metrics");
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_NE(metrics[1].find(",0,audio stopped"), std::string::npos) << metrics[1];
  const auto transcripts = kindLines("transcripts");
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_NE(transcripts[0].find("\taudio stopped\ttoo late"), std::string::npos) << transcripts[0];
  EXPECT_EQ(transcripts[0].find("\u2192"), std::string::npos);
}

// The X server refuses the keys, all of them and then some: a correction
// erases only what reached the window, never the user's own text before
// it, and the rows and the log say what became of each phrase.
TEST_F(BatchPipelineTest, TextThatDidNotReachTheWindowIsNeverErasedAndTheRowsSaySo) {
  textOutput.typedSuffix = ". ";
  test::OfferedRewrites offers;
  desk.setUserInputMonitor(std::make_shared<test::FakeUserInput>());
  desk.setRewriteHooks(offers.hooks());
  // Corrections of every offer so far, as accepted answers would bring them.
  auto correctAll = [&](const std::string& reply) {
    const std::vector<injection::RewriteRequest> taken = offers.take();
    for (const auto& offer : taken) desk.applyRewrite(offer.sequence, offer.text.size(), reply);
    return taken.size();
  };
  keys->window = "mine: ";
  engineScript->add("helo wurld");
  engineScript->add("second try");
  start();

  keys->limit(0);
  test::feedUtterance(pipeline);
  ASSERT_TRUE(waitFor([&] { return log.count({"utterance not typed"}) == 1; }));
  EXPECT_EQ(correctAll("Hello world"), 0u);
  EXPECT_EQ(keys->windowText(), "mine: ");
  EXPECT_EQ(log.count({"WARN", "velquarinApp: utterance not typed", "sent=0", "requested=12"}), 1u);

  keys->limit(4);
  test::feedUtterance(pipeline);
  ASSERT_TRUE(waitFor([&] { return log.count({"utterance partly typed"}) == 1; }));
  EXPECT_EQ(log.count({"WARN", "velquarinApp: utterance partly typed", "sent=4", "requested=12"}), 1u);
  keys->limit(std::nullopt);
  EXPECT_EQ(correctAll("Second"), 1u);
  EXPECT_EQ(keys->windowText(), "mine: Second. ");
  EXPECT_EQ(keys->snapshot(), (std::vector<std::string>{"type:seco", "erase:4", "type:Second. "}));
  pipeline.stop();

  const auto metrics = kindLines("metrics");
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_NE(metrics[1].find(",0,not typed"), std::string::npos) << metrics[1];
  EXPECT_NE(metrics[2].find(",4,partly typed"), std::string::npos) << metrics[2];
  const auto transcripts = kindLines("transcripts");
  ASSERT_EQ(transcripts.size(), 2u);
  EXPECT_NE(transcripts[0].find("\tnot typed\thelo wurld"), std::string::npos) << transcripts[0];
  EXPECT_EQ(transcripts[0].find("\u2192"), std::string::npos) << transcripts[0];
  EXPECT_NE(transcripts[1].find("\tpartly typed\tsecond try\t\u2192\tseco"), std::string::npos) << transcripts[1];
}

TEST_F(BatchPipelineTest, TheGrouperFlushesAPendingPhraseAfterCutSilence) {
  phrasing.perSpan = false;
  engineScript->add("joined");
  start();
  test::feedUtterance(pipeline);
  test::feedUtterance(pipeline, 10, 20);  // lead 7 frames = 224 ms: joins the first
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engineScript->calls(), 0u);  // no time has passed on the clock
  ASSERT_TRUE(waitFor([&] {
    clock.advance(100ms);
    std::this_thread::sleep_for(5ms);
    return engineScript->calls() == 1;
  }));
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  pipeline.stop();
  const auto metrics = kindLines("metrics");
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_NE(metrics[1].find(",0,2,"), std::string::npos) << metrics[1];  // lead 0, two spans
}

TEST_F(BatchPipelineTest, WordsFilesArePerSpanAndPhrasesFilesFollowTheirOwnKind) {
  phrasing.perSpan = false;
  logs.keepFor[core::LogKind::Words] = "1d";
  for (int i = 0; i < 3; ++i) engineScript->add("x");
  start();
  test::feedUtterance(pipeline);
  test::feedUtterance(pipeline, 10, 60);  // joins the first span (lead 0)
  test::feedUtterance(pipeline, 10, 14);  // lead 1248 ms: closes the first phrase
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  ASSERT_TRUE(waitFor([&] {
    clock.advance(100ms);
    std::this_thread::sleep_for(5ms);
    return typed().size() == 2;
  }));
  pipeline.stop();
  EXPECT_EQ(filesIn("words"), 3u);
  EXPECT_EQ(filesIn("phrases"), 0u);
}

}  // namespace
}  // namespace velquarin::app
