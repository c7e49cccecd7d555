// The batch road headless: scripted frames through the real span gate and
// phrase grouper, a scripted engine, a recording injector.
#include "app/dictation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "dictation_fakes.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

using test::waitFor;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class DictationTest : public ::testing::Test {
 protected:
  DictationTest() {
    settings.phrasing.perSpan = true;  // one phrase per span unless a test says otherwise
    settings.logs.folder = (temp.path() / "diagnostics").string();
    settings.logs.keepFor[core::LogKind::Metrics] = "7d";
    settings.logs.keepFor[core::LogKind::Transcripts] = "7d";
  }
  ~DictationTest() override { dictation.reset(); }

  DictationSeams seams() {
    DictationSeams s;
    s.makeCapture = [script = captureScript] { return std::make_unique<test::ScriptedCapture>(script); };
    s.loadVad = [this](const std::filesystem::path& file) -> std::unique_ptr<FrameScorer> {
      vadFiles.push_back(file);
      if (vadMissing) throw std::runtime_error("Silero VAD model not found at: " + file.string());
      return std::make_unique<test::LoudnessScorer>(vadResets);
    };
    s.makeEngine = [script = engineScript](stt::EngineKind) { return std::make_unique<test::ScriptedEngine>(script); };
    s.foregroundWindow = [this] { return window.load(); };
    s.foregroundAppName = [] { return std::string("code"); };
    s.setAutostart = [this](bool on) {
      autostartCalls.push_back(on);
      return autostartWorks;
    };
    s.now = [this] { return clock.now(); };
    s.appDataDir = temp.path();
    s.modelsDir = temp.path() / "models";
    s.settingsPath = temp.path() / "settings.txt";
    return s;
  }

  // Start-up as the program runs it, without the tray.
  void start() {
    dictation = std::make_unique<Dictation>(host, seams());
    dictation->initLogStore(settings);
    dictation->setInjector(std::make_unique<test::RecordingInjector>(keys));
    dictation->takeDeviceAndEngineFromSettings();
    dictation->createEngine();
    dictation->makePipeline();
    dictation->startAudio();
  }

  std::vector<std::string> typed() {
    std::vector<std::string> out;
    for (const auto& e : keys->snapshot()) {
      if (e.rfind("type:", 0) == 0) out.push_back(e.substr(5));
    }
    return out;
  }

  std::filesystem::path kindFolder(const char* id) { return temp.path() / "diagnostics" / id; }
  std::vector<std::string> metricsLines() {
    for (const auto& entry : std::filesystem::directory_iterator(kindFolder("metrics"))) {
      return lines(readFile(entry.path()));
    }
    return {};
  }
  std::vector<std::string> transcriptLines() {
    if (!std::filesystem::exists(kindFolder("transcripts"))) return {};
    for (const auto& entry : std::filesystem::directory_iterator(kindFolder("transcripts"))) {
      return lines(readFile(entry.path()));
    }
    return {};
  }
  std::size_t filesIn(const char* id) {
    if (!std::filesystem::exists(kindFolder(id))) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(kindFolder(id))) ++n;
    return n;
  }

  test::TempDir temp;
  test::LogCapture log;
  test::FakeHost host;
  test::FakeClock clock;
  core::Settings settings;
  std::shared_ptr<test::CaptureScript> captureScript = std::make_shared<test::CaptureScript>();
  std::shared_ptr<test::EngineScript> engineScript = std::make_shared<test::EngineScript>();
  std::shared_ptr<test::Keystrokes> keys = std::make_shared<test::Keystrokes>();
  std::shared_ptr<std::atomic<int>> vadResets = std::make_shared<std::atomic<int>>(0);
  std::vector<std::filesystem::path> vadFiles;
  std::vector<bool> autostartCalls;
  bool autostartWorks = true;
  bool vadMissing = false;
  std::atomic<WindowHandle> window{42};
  std::unique_ptr<Dictation> dictation;
};

TEST_F(DictationTest, PhrasesAreTypedWithNumberCaseAndAffixes) {
  settings.addIndex = true;
  settings.textOutput.typedPrefix = ">";
  settings.textOutput.typedSuffix = ". ";
  settings.textOutput.typedCase = "upper";
  settings.textOutput.typedRemove = ",";
  engineScript->add("  hello,   world ");
  engineScript->add("second");
  engineScript->add("third");
  start();
  for (int i = 0; i < 3; ++i) test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 3; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{">(1) HELLO WORLD. ", ">(2) SECOND. ", ">(3) THIRD. "}));
  // The first span has no pre-roll yet: speech and closing silence, 10 + 13
  // frames; the next ones carry 8 frames of pre-roll... less the one quiet
  // frame that was left over.
  EXPECT_EQ(engineScript->inputs[0], 23u * 512);
  EXPECT_EQ(engineScript->inputs[1], 24u * 512);
  EXPECT_EQ(log.count({"LOG ", "velquarinApp: transcript", "chars=12"}), 1u);
  EXPECT_EQ(log.count({"engine active", "engine=whisperCpp", "model=ggml-medium-q5_0.bin", "language=pt"}), 1u);
  dictation->stopAudio();

  const auto metrics = metricsLines();
  ASSERT_EQ(metrics.size(), 4u);
  EXPECT_EQ(metrics[0], std::string(kMetricsHeader));
  EXPECT_NE(metrics[1].find(",736,0,1,"), std::string::npos) << metrics[1];  // 23 frames, lead 0
  EXPECT_NE(metrics[1].find(",whisperCpp,ggml-medium-q5_0.bin,pt,"), std::string::npos) << metrics[1];
  EXPECT_NE(metrics[1].find(",-0.2000,15,typed"), std::string::npos) << metrics[1];
  const auto transcripts = transcriptLines();
  ASSERT_EQ(transcripts.size(), 3u);
  EXPECT_NE(transcripts[0].find("\ttyped\thello, world\t\u2192\t(1) HELLO WORLD"), std::string::npos);
}

TEST_F(DictationTest, EmptyAndUnsureResultsAreDroppedWithTheirRowsAndTakeNoNumber) {
  settings.addIndex = true;
  engineScript->add("");
  engineScript->add("unsure", -1.0001f);
  engineScript->add("edge", -1.0f);
  engineScript->add("   ");
  start();
  for (int i = 0; i < 4; ++i) test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  dictation->stopAudio();
  EXPECT_EQ(typed(), (std::vector<std::string>{"(1) edge", "(2) "}));
  EXPECT_EQ(log.count({"utterance dropped (empty text)"}), 1u);
  EXPECT_EQ(log.count({"utterance dropped (low confidence)", "logProb=-1.0001"}), 1u);
  EXPECT_EQ(log.count({"velquarinApp: transcript", "chars=0"}), 1u);

  const auto metrics = metricsLines();
  ASSERT_EQ(metrics.size(), 5u);
  EXPECT_NE(metrics[1].find(",0,empty"), std::string::npos) << metrics[1];
  EXPECT_NE(metrics[2].find(",-1.0001,0,low confidence"), std::string::npos) << metrics[2];
  EXPECT_NE(metrics[3].find(",8,typed"), std::string::npos) << metrics[3];
  EXPECT_NE(metrics[4].find(",4,typed"), std::string::npos) << metrics[4];
  const auto transcripts = transcriptLines();
  ASSERT_EQ(transcripts.size(), 3u);  // none for the empty text
  EXPECT_NE(transcripts[0].find("\tlow confidence\tunsure"), std::string::npos);
  EXPECT_EQ(transcripts[0].find("\u2192"), std::string::npos);
}

TEST_F(DictationTest, TheTrayFollowsSpeechAndOnlyATypedResultShowsAColour) {
  settings.engine = "openAi";
  engineScript->add("dropped", -3.0f);
  engineScript->add("kept", 0, 0.8);
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return engineScript->calls() == 1; }));
  ASSERT_TRUE(waitFor([&] { return log.count({"utterance dropped (low confidence)"}) == 1; }));
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  dictation->stopAudio();
  host.runPosted();
  std::vector<std::pair<TrayState, double>> calls;
  for (const auto& c : host.trayCalls()) calls.emplace_back(c.state, c.confidence);
  EXPECT_EQ(calls, (std::vector<std::pair<TrayState, double>>{{TrayState::hearing, -1},
                                                              {TrayState::processing, -1},
                                                              {TrayState::hearing, -1},
                                                              {TrayState::processing, -1},
                                                              {TrayState::result, 0.8}}));
  EXPECT_EQ(log.count({"icon: speech"}), 2u);
  EXPECT_EQ(log.count({"icon: processing"}), 2u);
  EXPECT_EQ(log.count({"icon: result", "confidence=0.8000"}), 1u);
}

TEST_F(DictationTest, ALocalEngineResultReportsNoConfidence) {
  engineScript->add("local");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  dictation->stopAudio();
  EXPECT_EQ(log.count({"icon: result", "confidence=-1.0000"}), 1u);
}

TEST_F(DictationTest, NumberingRestartsAtEveryStart) {
  settings.addIndex = true;
  engineScript->add("a");
  engineScript->add("b");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  dictation->setMuted(true);
  dictation->setMuted(true);
  dictation->setMuted(false);
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{"(1) a", "(1) b"}));
  EXPECT_EQ(log.count({"velquarinApp: mute", "on=yes"}), 1u);
  EXPECT_EQ(log.count({"velquarinApp: mute", "on=no"}), 1u);
  EXPECT_EQ(captureScript->starts(), 2);
  const auto trayCalls = host.trayCalls();
  ASSERT_FALSE(trayCalls.empty());
  EXPECT_EQ(trayCalls.back().state, TrayState::idle);
}

// A stop that comes while the engine runs: the abort reaches the engine even
// when the call cleared an earlier one as it began, and what the engine then
// returns is not typed into whatever window has the focus by now.
TEST_F(DictationTest, AStopAbortsTheTranscriptionAndNothingIsTypedAfterIt) {
  engineScript->runUntilAborted = true;
  engineScript->add("too late");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return engineScript->inCall.load(); }));
  const auto before = std::chrono::steady_clock::now();
  dictation->stopAudio();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_GE(engineScript->aborts.load(), 1);
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(log.count({"utterance dropped (audio stopped)"}), 1u);
}

// After a mute in the middle of speech, the next start begins quiet: the
// first quiet frames must not end a "speech" that the new run never heard.
TEST_F(DictationTest, EveryStartBeginsOutOfTheSpeakingState) {
  start();
  for (int i = 0; i < 5; ++i) captureScript->push(test::speechFrame());
  ASSERT_TRUE(waitFor([&] { return log.count({"icon: speech"}) == 1; }));
  ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
  dictation->setMuted(true);
  dictation->setMuted(false);
  for (int i = 0; i < 20; ++i) captureScript->push(test::quietFrame());
  ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
  dictation->stopAudio();
  EXPECT_EQ(log.count({"icon: processing"}), 0u);
}

TEST_F(DictationTest, QuietFramesEndSpeechAfterSilenceMsOverThirtyTwoFrames) {
  struct Case {
    int silenceMs;
    int framesToProcessing;
  };
  for (const Case c : {Case{400, 12}, Case{20, 1}}) {
    SCOPED_TRACE(c.silenceMs);
    log.clear();
    settings.vad.silenceMs = c.silenceMs;
    start();
    captureScript->push(test::speechFrame());
    for (int i = 0; i < c.framesToProcessing - 1; ++i) captureScript->push(test::quietFrame());
    ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count({"icon: processing"}), 0u);
    captureScript->push(test::quietFrame());
    EXPECT_TRUE(waitFor([&] { return log.count({"icon: processing"}) == 1; }));
    dictation.reset();
  }
}

TEST_F(DictationTest, ARewriteErasesTheTextAndSuffixAndTypesTheCorrection) {
  settings.textOutput.typedSuffix = ". ";
  engineScript->add("helo wurld!");  // 11 characters
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  const TypingState before = dictation->typingStateSnapshot();
  EXPECT_TRUE(dictation->applyRewrite(before.typedCounter, 11, "hello world!"));
  EXPECT_EQ(keys->snapshot(),
            (std::vector<std::string>{"type:helo wurld!. ", "erase:13", "type:hello world!. "}));
  const TypingState after = dictation->typingStateSnapshot();
  EXPECT_EQ(after.typedCounter, before.typedCounter + 1);
  EXPECT_EQ(after.typingContext, "hello world!");
  // The same answer again: the counter moved on, nothing happens.
  EXPECT_FALSE(dictation->applyRewrite(before.typedCounter, 11, "hello world!"));
  dictation->stopAudio();
}

TEST_F(DictationTest, EachTypedTextIsOfferedForARewriteWithItsContext) {
  settings.rewrite.sendAppName = true;
  for (const char* text : {"one", "two", "three"}) engineScript->add(text, 0, 1.0, "en");
  std::mutex mutex;
  std::vector<RewriteOffer> offers;
  int clears = 0;
  dictation = nullptr;
  start();
  dictation->setRewriteHooks({[&](RewriteOffer offer) {
                                std::lock_guard lock(mutex);
                                offers.push_back(std::move(offer));
                              },
                              [&] { ++clears; }});
  test::pushUtterance(*captureScript);
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  window = 43;  // the user moved to another window
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 3; }));
  dictation->setMuted(true);
  EXPECT_EQ(clears, 1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(offers.size(), 3u);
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
}

TEST_F(DictationTest, ACorrectionIsAppliedOnlyWhenEveryRuleHolds) {
  settings.textOutput.typedCase = "upper";
  engineScript->add("one");
  engineScript->add("two");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  const std::uint64_t first = dictation->typingStateSnapshot().typedCounter;
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  EXPECT_FALSE(dictation->applyRewrite(first, 3, "won"));  // something was typed since
  const std::uint64_t now = dictation->typingStateSnapshot().typedCounter;
  EXPECT_FALSE(dictation->applyRewrite(now, 3, "two"));    // equal once shaped (upper case)
  EXPECT_FALSE(dictation->applyRewrite(now, 3, "   "));    // blanks only
  EXPECT_EQ(typed().size(), 2u);
  dictation->stopAudio();
}

// One BackSpace removes one character on X11, so the erase count is in
// characters: an emoji is one keystroke, not two UTF-16 units.
TEST_F(DictationTest, TheEraseCountIsInCharacters) {
  settings.textOutput.typedSuffix = " \u2014 ";
  engineScript->add("ok \U0001F600 caf\u00e9");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  const std::uint64_t counter = dictation->typingStateSnapshot().typedCounter;
  EXPECT_TRUE(dictation->applyRewrite(counter, 11, "OK \U0001F600 caf\u00e9"));
  EXPECT_EQ(keys->snapshot()[1], "erase:12");  // 9 characters + 3 of the suffix
  dictation->stopAudio();
}

TEST_F(DictationTest, CaptureRestartsAtMostOncePerThirtySeconds) {
  start();
  dictation->requestCaptureRestart("first");
  dictation->requestCaptureRestart("ignored while one is posted");
  EXPECT_EQ(host.runPosted(), 1);
  EXPECT_EQ(log.count({"restarting the capture device", "reason=first"}), 1u);
  ASSERT_EQ(captureScript->starts(), 2);

  clock.advance(10s);
  dictation->requestCaptureRestart("second");
  host.runPosted();
  EXPECT_EQ(log.count({"capture restart refused", "reason=second", "sinceMs=10000"}), 1u);

  for (const char* reason : {"third", "fourth"}) {
    clock.advance(30s);
    dictation->requestCaptureRestart(reason);
    host.runPosted();
    EXPECT_EQ(log.count({"restarting the capture device", std::string("reason=") + reason}), 1u);
  }
  EXPECT_EQ(captureScript->starts(), 4);
  EXPECT_EQ(log.count({"capture restart refused"}), 1u);

  // Audio still runs on the new capture.
  engineScript->add("after restarts");
  test::pushUtterance(*captureScript);
  EXPECT_TRUE(waitFor([&] { return typed().size() == 1; }));

  dictation->setMuted(true);
  clock.advance(60s);
  dictation->requestCaptureRestart("while muted");
  host.runPosted();
  EXPECT_EQ(log.count({"while muted"}), 0u);
  EXPECT_EQ(captureScript->starts(), 4);
}

TEST_F(DictationTest, NoFramesForTenSecondsAsksForAFreshDeviceAtMostEveryThirty) {
  start();
  ASSERT_TRUE(waitFor([&] { return captureScript->pops.load() > 0; }));  // the worker took its start time
  clock.advance(10500ms);
  ASSERT_TRUE(waitFor([&] { return log.count({"WARN", "no audio frames", "silentSec=10"}) == 1; }));
  clock.advance(11s);  // no frames again for more than 10 s, but asked 11 s ago
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log.count({"no audio frames"}), 1u);
  clock.advance(20s);
  ASSERT_TRUE(waitFor([&] { return log.count({"no audio frames", "silentSec=31"}) == 1; }));
  EXPECT_EQ(host.runPosted(), 1);  // one restart waits at a time
  EXPECT_EQ(log.count({"restarting the capture device", "reason=no audio frames"}), 1u);
  dictation->stopAudio();
}

TEST_F(DictationTest, FifteenSecondsOfExactZerosAsksForAFreshDevice) {
  captureScript->clock = &clock;  // each frame moves the clock by 32 ms
  for (int i = 0; i < 500; ++i) captureScript->push(std::vector<float>(512, 0.0f));
  start();
  ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
  std::this_thread::sleep_for(20ms);
  dictation->stopAudio();
  EXPECT_EQ(log.count({"WARN", "frames are all silence", "silentSec=15"}), 1u);
  EXPECT_EQ(log.count({"no audio frames"}), 0u);
  EXPECT_EQ(host.pendingPosts(), 1u);
}

TEST_F(DictationTest, AnUnavailableDeviceRequestsOneResetAndRefreshesTheTray) {
  start();
  ASSERT_TRUE(waitFor([&] { return dictation->audioWorkerRunning(); }));
  const int resetsBefore = vadResets->load();
  captureScript->statusCallback(audio::CaptureStatus::unavailable);
  captureScript->statusCallback(audio::CaptureStatus::unavailable);
  EXPECT_FALSE(dictation->micOk());
  captureScript->push(test::quietFrame());
  ASSERT_TRUE(waitFor([&] { return vadResets->load() == resetsBefore + 1; }));
  host.runPosted();
  EXPECT_EQ(host.refreshes.load(), 2);
  captureScript->statusCallback(audio::CaptureStatus::connected);
  EXPECT_TRUE(dictation->micOk());
  dictation->stopAudio();
  EXPECT_EQ(vadResets->load(), resetsBefore + 1);
}

TEST_F(DictationTest, TheGrouperFlushesAPendingPhraseAfterCutSilence) {
  settings.phrasing.perSpan = false;
  engineScript->add("joined");
  start();
  test::pushUtterance(*captureScript);
  test::pushUtterance(*captureScript, 10, 20);  // lead 7 frames = 224 ms: joins the first
  ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engineScript->calls(), 0u);  // no time has passed on the clock
  ASSERT_TRUE(waitFor([&] {
    clock.advance(100ms);
    std::this_thread::sleep_for(5ms);
    return engineScript->calls() == 1;
  }));
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  dictation->stopAudio();
  const auto metrics = metricsLines();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_NE(metrics[1].find(",0,2,"), std::string::npos) << metrics[1];  // lead 0, two spans
}

TEST_F(DictationTest, WordsFilesArePerSpanAndPhrasesFilesFollowTheirOwnKind) {
  settings.phrasing.perSpan = false;
  settings.logs.keepFor[core::LogKind::Words] = "1d";
  for (int i = 0; i < 3; ++i) engineScript->add("x");
  start();
  test::pushUtterance(*captureScript);
  test::pushUtterance(*captureScript, 10, 60);  // joins the first span (lead 0)
  test::pushUtterance(*captureScript, 10, 14);  // lead 1248 ms: closes the first phrase
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  ASSERT_TRUE(waitFor([&] {
    clock.advance(100ms);
    std::this_thread::sleep_for(5ms);
    return typed().size() == 2;
  }));
  dictation->stopAudio();
  EXPECT_EQ(filesIn("words"), 3u);
  EXPECT_EQ(filesIn("phrases"), 0u);
}

TEST_F(DictationTest, WithoutAVadModelDictationIsOffButTheCaptureRuns) {
  vadMissing = true;
  start();
  EXPECT_EQ(vadFiles.at(0), temp.path() / "models" / "ggml-silero-v5.1.2.bin");
  EXPECT_EQ(log.count({"ERR ", "VAD init failed", "Silero VAD model not found at: "}), 1u);
  EXPECT_EQ(log.count({"WARN", "dictation disabled \u2014 see prior errors; tray stays alive for Quit"}), 1u);
  EXPECT_EQ(captureScript->starts(), 1);
  EXPECT_FALSE(dictation->audioWorkerRunning());
}

TEST_F(DictationTest, AnEngineThatFailsToLoadLeavesDictationOff) {
  settings.engine = "noSuchEngine";
  engineScript->initError = "whisper.cpp model not found at: /x/ggml-medium-q5_0.bin";
  start();
  EXPECT_EQ(dictation->engineKind(), stt::EngineKind::whisperCpp);
  EXPECT_EQ(log.count({"ERR ", "engine init failed engine=whisperCpp model=ggml-medium-q5_0.bin msg=whisper.cpp model not found"}),
            1u);
  EXPECT_FALSE(dictation->hasEngine());
  EXPECT_EQ(log.count({"dictation disabled"}), 1u);
  ASSERT_EQ(engineScript->setups.size(), 1u);
  EXPECT_EQ(engineScript->setups[0].modelPath, temp.path() / "models" / "ggml-medium-q5_0.bin");
}

TEST_F(DictationTest, AnEmptyLanguageIsLoggedAsAuto) {
  settings.engines[stt::EngineKind::whisperCpp].language = "";
  settings.engines[stt::EngineKind::whisperCpp].gpuMode = 7;
  start();
  EXPECT_EQ(log.count({"engine active", "language=auto"}), 1u);
  EXPECT_EQ(engineScript->setups.at(0).gpuMode, 0);
}

TEST_F(DictationTest, AMicrophoneChosenWhileMutedWaitsForTheUnmute) {
  start();
  dictation->setMuted(true);
  dictation->chooseMicrophone("alsa_input.usb-mic");
  EXPECT_EQ(captureScript->starts(), 1);
  EXPECT_EQ(dictation->microphone(), "alsa_input.usb-mic");
  EXPECT_EQ(log.count({"microphone selected", "id=alsa_input.usb-mic"}), 1u);
  EXPECT_NE(readFile(temp.path() / "settings.txt").find("microphone = alsa_input.usb-mic"), std::string::npos);
  dictation->setMuted(false);
  EXPECT_EQ(captureScript->starts(), 2);
  EXPECT_EQ(captureScript->startedWith.back(), "alsa_input.usb-mic");

  dictation->chooseMicrophone("");
  EXPECT_EQ(captureScript->starts(), 3);
  EXPECT_EQ(captureScript->startedWith.back(), "");
  EXPECT_EQ(log.count({"microphone selected", "id=(default)"}), 1u);
}

TEST_F(DictationTest, AMicrophoneThatCannotStartIsStillSaved) {
  start();
  captureScript->failStart = true;
  dictation->chooseMicrophone("gone");
  EXPECT_EQ(log.count({"ERR ", "capture start failed", "msg=no such source: gone"}), 1u);
  EXPECT_EQ(log.count({"dictation disabled"}), 1u);
  EXPECT_NE(readFile(temp.path() / "settings.txt").find("microphone = gone"), std::string::npos);
}

TEST_F(DictationTest, FirstRunSwitchesAutostartOnOnce) {
  dictation = std::make_unique<Dictation>(host, seams());
  EXPECT_TRUE(dictation->handleFirstRun());
  EXPECT_EQ(readFile(temp.path() / ".firstRunDone"), "1");
  EXPECT_EQ(autostartCalls, (std::vector<bool>{true}));
  EXPECT_EQ(log.count({"first-run: autostart enabled by default"}), 1u);
  EXPECT_FALSE(dictation->handleFirstRun());
  EXPECT_EQ(autostartCalls.size(), 1u);
}

TEST_F(DictationTest, AutostartToggleLogsItsResult) {
  dictation = std::make_unique<Dictation>(host, seams());
  dictation->toggleAutostart(true);
  autostartWorks = false;
  dictation->toggleAutostart(false);
  EXPECT_EQ(log.count({"autostart toggle enabled=yes result=ok"}), 1u);
  EXPECT_EQ(log.count({"autostart toggle enabled=no result=failed"}), 1u);
}

TEST_F(DictationTest, TheSettingsFileNamesTheDeviceAndEngineInUse) {
  settings.engine = "groq";
  settings.microphone = "mic-a";
  start();
  dictation->writeSettingsFile();
  const std::string file = readFile(temp.path() / "settings.txt");
  EXPECT_NE(file.find("microphone = mic-a"), std::string::npos);
  EXPECT_NE(file.find("engine = groq"), std::string::npos);
}

// Shutdown with nothing made (start-up ended before the components) and the
// destructor after a full start must both be clean.
TEST_F(DictationTest, ShutdownWorksWhateverWasMade) {
  {
    Dictation bare(host, seams());
    bare.noteHearing();
    bare.stopAudio();
    bare.shutdownComponents();
  }
  host.runPosted();
  start();
  test::pushUtterance(*captureScript);
  dictation->shutdownComponents();
  dictation->closeLogStore();
  EXPECT_EQ(log.count({"velquarinApp: exited"}), 1u);
  dictation.reset();
}

}  // namespace
}  // namespace velquarin::app
