// The dictation as the program wires it, headless: scripted frames through
// the audio session into the batch road, a scripted engine, a recording
// injector; and the menu commands that need no dialog.
#include "app/dictation.h"
#include "app/rewriter_link.h"
#include "app/tray_icon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/http_client.h"
#include "core/settings_file.h"
#include "dictation_fakes.h"
#include "support/connect_override.h"
#include "support/fake_wss_server.h"
#include "support/file_size_limit.h"
#include "support/full_filesystem.h"
#include "support/hanging_name_lookup.h"
#include "support/silent_listener.h"
#include "support/log_capture.h"
#include "support/synthetic_ct2_model.h"
#include "support/test_data.h"
#include "whisper/whisper_test_models.h"

namespace velquarin::app {
namespace {

using test::waitFor;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes into one string. A file that cannot be opened gives an empty
// string, so callers can test content with find without checking first.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A live engine whose results the test hands in, as its receive thread would.
struct LiveScript {
  // Guards onResult and setup, which open and close write from the dictation's side while deliver
  // reads from the test thread.
  std::mutex mutex;
  // Set by open and cleared by close, so a deliver outside an open session reaches nobody.
  stt::LiveResultCallback onResult;
  stt::EngineSetup setup;
  std::string openError;          // when set, open throws it
  bool finalDuringClose = false;  // close delivers a final before it returns
  // Atomic so the test can poll them with waitFor while the dictation's threads increment them.
  std::atomic<int> finalizes{0};
  std::atomic<int> closes{0};

  // Hands one result to the dictation as the engine's receive thread would, from whichever thread
  // calls it.
  void deliver(const stt::LiveResult& result) {
    // The callback is copied under the lock and called after it is released. If the call led to
    // close on this thread, close would block on the same non-recursive mutex.
    stt::LiveResultCallback callback;
    {
      std::lock_guard lock(mutex);
      callback = onResult;
    }
    // After close, or before open, the copy is empty and the result is quietly lost.
    if (callback) callback(result);
  }
};

// A final result; fromFinalize marks the answer to a finalize request. In
// WordsAreTypedWhileTheUserSpeaks, "hello" with false is typed as "(1) hello", and "world" with
// true is typed as " world" followed by the ". " suffix, which closes the utterance.
stt::LiveResult liveFinal(std::string text, bool fromFinalize) {
  stt::LiveResult result;
  result.text = std::move(text);
  result.final = true;
  result.fromFinalize = fromFinalize;
  return result;
}

// A live engine with no network: audio and keep-alives are discarded, finalize is only counted,
// and results arrive only when the test calls deliver on the shared LiveScript.
class ScriptedLiveEngine : public stt::ILiveStt {
 public:
  explicit ScriptedLiveEngine(std::shared_ptr<LiveScript> script) : script_(std::move(script)) {}
  void open(const stt::EngineSetup& setup, stt::LiveResultCallback onResult) override {
    // The throw comes before the callback is stored, so a failed open leaves no way for results to
    // reach the dictation.
    if (!script_->openError.empty()) throw std::runtime_error(script_->openError);
    std::lock_guard lock(script_->mutex);
    script_->setup = setup;
    script_->onResult = std::move(onResult);
  }
  void sendAudio(const float*, std::size_t) override {}
  void finalize() override { ++script_->finalizes; }
  void keepAlive() override {}
  void close() override {
    ++script_->closes;
    // Delivers "late" from a separate thread and joins it before the callback is cleared. The
    // final therefore reaches the dictation while close is still running, which is the case
    // NothingIsTypedOnceStopAudioHasBegun checks.
    if (script_->finalDuringClose) {
      std::thread receiver([script = script_] { script->deliver(liveFinal("late", true)); });
      receiver.join();
    }
    std::lock_guard lock(script_->mutex);
    script_->onResult = nullptr;
  }
  std::string displayName() const override { return "Scripted (live)"; }

 private:
  std::shared_ptr<LiveScript> script_;
};

class DictationTest : public ::testing::Test {
 protected:
  // Diagnostics go under the temporary folder. Metrics and transcripts are kept, so each run
  // writes files that metricsLines and transcriptLines can read.
  DictationTest() {
    settings.phrasing.perSpan = true;  // one phrase per span unless a test says otherwise
    settings.logs.folder = (temp.path() / "diagnostics").string();
    settings.logs.keepFor[core::LogKind::Metrics] = "7d";
    settings.logs.keepFor[core::LogKind::Transcripts] = "7d";
  }
  // The dictation goes first, while the host, clock, keys and recording vectors its threads and
  // seam lambdas use still exist. Members declared after it, such as liveKinds, would otherwise be
  // destroyed before it.
  ~DictationTest() override { dictation.reset(); }

  // Builds fresh factories on each call. They read the fixture's flags and settingsPath when start
  // runs, so a test can change them at any point before start.
  DictationSeams seams() {
    DictationSeams s;
    // The lambda holds its own copy of the shared script, so every capture the dictation makes,
    // including restarts, uses the same frames and counters.
    s.makeCapture = [script = captureScript] { return std::make_unique<test::ScriptedCapture>(script); };
    // Records each path asked for. When vadMissing is set it throws a message shaped like a
    // missing model file. Otherwise it returns a LoudnessScorer that counts its resets in
    // vadResets.
    s.loadVad = [this](const std::filesystem::path& file) -> std::unique_ptr<FrameScorer> {
      vadFiles.push_back(file);
      if (vadMissing) throw std::runtime_error("Silero VAD model not found at: " + file.string());
      return std::make_unique<test::LoudnessScorer>(vadResets);
    };
    // realEngines switches to the program's own engines, for the tests that need real load
    // failures and their messages.
    s.makeEngine = [this, script = engineScript](stt::EngineKind kind) -> std::unique_ptr<stt::IStt> {
      if (realEngines) return stt::makeStt(kind);
      return std::make_unique<test::ScriptedEngine>(script);
    };
    // Each live engine made is recorded, so tests can count sessions. Start-up and a restart after
    // stopAudio each make one.
    s.makeLiveEngine = [this](stt::EngineKind kind) -> std::unique_ptr<stt::ILiveStt> {
      liveKinds.push_back(kind);
      if (realLiveEngines) return stt::makeLiveStt(kind);
      return std::make_unique<ScriptedLiveEngine>(liveScript);
    };
    // Reads the atomic on each call, so a test can move the user to another window while the
    // pipeline runs.
    s.foregroundWindow = [this] { return window.load(); };
    s.foregroundAppName = [] { return std::string("code"); };
    s.setAutostart = [this](bool on) {
      autostartCalls.push_back(on);
      return autostartWorks;
    };
    s.clock = &clock;
    s.appDataDir = temp.path();
    s.modelsDir = temp.path() / "models";
    s.settingsPath = settingsPath;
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

  // Only "type:" events, so erases and the window text play no part.
  std::vector<std::string> typed() { return test::typedTexts(*keys); }

  std::filesystem::path kindFolder(const char* id) { return temp.path() / "diagnostics" / id; }
  // The first file in the metrics folder: a header and then one row per utterance. Two typed
  // phrases give three lines.
  std::vector<std::string> metricsLines() { return test::runFileLines(kindFolder("metrics")); }
  std::vector<std::string> transcriptLines() { return test::runFileLines(kindFolder("transcripts")); }

  // Declared first so it is destroyed last and outlives every path taken from it.
  test::TempDir temp;
  test::LogCapture log;
  test::FakeHost host;
  test::FakeClock clock{test::kClockStart};
  core::Settings settings;
  // Declared after temp, so its initializer can already use temp.path(). A test may point it
  // elsewhere before start.
  std::filesystem::path settingsPath = temp.path() / "settings.txt";
  std::shared_ptr<test::CaptureScript> captureScript = std::make_shared<test::CaptureScript>();
  std::shared_ptr<test::EngineScript> engineScript = std::make_shared<test::EngineScript>();
  std::shared_ptr<test::Keystrokes> keys = std::make_shared<test::Keystrokes>();
  // Shared with every LoudnessScorer made, so resets stay countable after the dictation replaces a
  // scorer.
  std::shared_ptr<std::atomic<int>> vadResets = std::make_shared<std::atomic<int>>(0);
  std::vector<std::filesystem::path> vadFiles;
  std::vector<bool> autostartCalls;
  bool autostartWorks = true;
  bool vadMissing = false;
  bool realEngines = false;  // the program's own engines instead of the scripted one
  bool realLiveEngines = false;
  // Atomic because the typing side reads it through the foregroundWindow seam from its own thread
  // while the test writes it.
  std::atomic<injection::WindowId> window{42};
  std::unique_ptr<Dictation> dictation;
  std::shared_ptr<LiveScript> liveScript = std::make_shared<LiveScript>();
  std::vector<stt::EngineKind> liveKinds;
};

// The settings of the run reach the road: numbering, shaping, affixes, and
// the engine and model in the rows.
TEST_F(DictationTest, PhrasesAreTypedWithTheSettingsOfTheRun) {
  // Each result passes through every setting. "  hello,   world " loses the comma, has its spaces
  // collapsed and trimmed, and is uppercased. It then gets the number "(1) " after the ">" prefix
  // and the ". " suffix, giving ">(1) HELLO WORLD. ".
  settings.addIndex = true;
  settings.textOutput.typedPrefix = ">";
  settings.textOutput.typedSuffix = ". ";
  settings.textOutput.typedCase = "upper";
  settings.textOutput.typedRemove = ",";
  engineScript->add("  hello,   world ");
  engineScript->add("second");
  start();
  // One utterance per scripted result. The results are consumed in order, so the second phrase is
  // "second" and is numbered (2).
  for (int i = 0; i < 2; ++i) test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{">(1) HELLO WORLD. ", ">(2) SECOND. "}));
  // No engine, model or language was set, so the log shows the values the settings default to.
  EXPECT_EQ(log.count({"engine active", "engine=whisperCpp", "model=ggml-medium-q5_0.bin", "language=pt"}), 1u);
  // Audio is stopped before the files are read, so the worker has no utterance in progress while
  // the rows are checked.
  dictation->stopAudio();

  const auto metrics = metricsLines();
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[0], std::string(kMetricsHeader));
  // The row names engine, model and language as columns, in that order.
  EXPECT_NE(metrics[1].find(",whisperCpp,ggml-medium-q5_0.bin,pt,"), std::string::npos) << metrics[1];
  EXPECT_EQ(transcriptLines().size(), 2u);
}

TEST_F(DictationTest, TheTrayFollowsSpeechAndOnlyATypedResultShowsAColour) {
  settings.engine = "openAi";
  // A log probability of -3.0 makes the first utterance drop as low confidence. The second carries
  // confidence 0.8, which is the only value the tray is expected to show.
  engineScript->add("dropped", -3.0f);
  engineScript->add("kept", 0, 0.8);
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return engineScript->calls() == 1; }));
  ASSERT_TRUE(waitFor([&] { return log.count({"utterance dropped (low confidence)"}) == 1; }));
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  dictation->stopAudio();
  // Runs the calls the dictation queued for the GUI thread, so any tray update still waiting there
  // is recorded before the list is read.
  host.runPosted();
  std::vector<std::pair<TrayState, double>> calls;
  for (const auto& c : host.trayCalls()) calls.emplace_back(c.state, c.confidence);
  // Hearing and processing carry -1 as their confidence. The dropped utterance goes through
  // hearing and processing but never reaches result.
  EXPECT_EQ(calls, (std::vector<std::pair<TrayState, double>>{{TrayState::hearing, -1},
                                                              {TrayState::processing, -1},
                                                              {TrayState::hearing, -1},
                                                              {TrayState::processing, -1},
                                                              {TrayState::result, 0.8}}));
  EXPECT_EQ(log.count({"icon: speech"}), 2u);
  EXPECT_EQ(log.count({"icon: processing"}), 2u);
  EXPECT_EQ(log.count({"icon: result", "confidence=0.8000"}), 1u);
}

TEST_F(DictationTest, NumberingRestartsAtEveryStart) {
  settings.addIndex = true;
  engineScript->add("a");
  engineScript->add("b");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  // The second mute is a no-op, as the single "on=yes" log line confirms. The unmute starts the
  // capture a second time, and numbering starts again from 1.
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
  // Once the utterance is typed and the session restarted, the tray ends at idle.
  EXPECT_EQ(trayCalls.back().state, TrayState::idle);
}

TEST_F(DictationTest, EachTypedTextIsOfferedForARewriteWithItsContext) {
  settings.rewrite.sendAppName = true;
  for (const char* text : {"one", "two", "three"}) engineScript->add(text, 0, 1.0, "en");
  std::mutex mutex;
  std::vector<injection::RewriteRequest> offers;
  int clears = 0;
  dictation = nullptr;
  start();
  // The first hook receives each offer and may run on the typing thread, hence the mutex. The
  // second counts clears, which the mute below triggers once.
  dictation->typingDesk().setRewriteHooks({[&](injection::RewriteRequest offer) {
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
  // The desk reads the window and the program through the dictation's seams
  // and the rewrite settings from the settings of the run.
  std::lock_guard lock(mutex);
  // The second offer carries the first text as its prior context. The third was typed after the
  // window changed to 43, and sequence counts offers from 1, so it is 3.
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_EQ(offers[0].appName, "code");
  EXPECT_EQ(offers[1].priorContext, "one");
  EXPECT_EQ(offers[1].window, 42u);
  EXPECT_EQ(offers[2].window, 43u);
  EXPECT_EQ(offers[2].sequence, 3u);
}

// A mute while a correction is on its way: the user has moved on, and the
// correction would erase text that may have been edited since.
TEST_F(DictationTest, ACorrectionStillOnItsWayWhenTheUserMutesIsDropped) {
  settings.rewrite.enabled = true;
  settings.rewrite.apiKey = "test-key";
  settings.rewrite.model = "test/model";
  engineScript->add("helo wurld");
  start();
  test::ScriptedRewriteService service;
  injection::RewriterEnvironment environment;
  environment.post = service.post();
  environment.foregroundWindow = [] { return injection::WindowId{42}; };
  std::unique_ptr<RewriterLink> link = connectRewriter(dictation->typingDesk(), environment);
  // A monitor that reports no user key presses and is watching, so a user press cannot be what
  // skips the correction.
  dictation->typingDesk().setUserInputMonitor(std::make_shared<test::FakeUserInput>());
  // Holding the service keeps the request open, so the mute lands while the correction is on its
  // way.
  service.hold();
  service.queueReply("hello world");
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return service.requests() == 1; }));
  dictation->setMuted(true);
  service.release();
  // Waits until the reply has been handled. Only then can the skip reason be counted and the
  // keystrokes, which show no erase and no retype, be checked.
  ASSERT_TRUE(waitFor([&] { return log.count({"rewrite: rewrite applied="}) == 1; }));
  EXPECT_EQ(log.count({"correction skipped", "reason=dictation was stopped"}), 1u);
  EXPECT_EQ(keys->snapshot(), (std::vector<std::string>{"type:helo wurld"}));
}

TEST_F(DictationTest, WithoutAVadModelDictationIsOffButTheCaptureRuns) {
  vadMissing = true;
  start();
  // The VAD model is looked for by a fixed file name in the models folder.
  EXPECT_EQ(vadFiles.at(0), temp.path() / "models" / "ggml-silero-v5.1.2.bin");
  EXPECT_EQ(log.count({"ERR ", "VAD init failed", "Silero VAD model not found at: "}), 1u);
  EXPECT_EQ(log.count({"WARN", "dictation disabled \u2014 see prior errors; tray stays alive for Quit"}), 1u);
  // The capture still started once even though VAD failed; only the worker that would feed the
  // pipeline is off.
  EXPECT_EQ(captureScript->starts(), 1);
  EXPECT_FALSE(dictation->audioWorkerRunning());
  EXPECT_EQ(dictation->offReason(), "no VAD model");
}

// The restart replaces the capture under a running pipeline; one asked for
// while muted is dropped.
TEST_F(DictationTest, ACaptureRestartKeepsDictationRunning) {
  engineScript->add("after restart");
  start();
  dictation->requestCaptureRestart("test");
  // The restart is posted to the GUI thread rather than run at once. runPosted runs exactly that
  // one call, and the capture is started a second time.
  EXPECT_EQ(host.runPosted(), 1);
  ASSERT_EQ(captureScript->starts(), 2);
  test::pushUtterance(*captureScript);
  EXPECT_TRUE(waitFor([&] { return typed().size() == 1; }));
  dictation->setMuted(true);
  // A minute passes so that the second request is separated in time from the first, and the mute
  // is the case it meets.
  clock.advance(60s);
  dictation->requestCaptureRestart("while muted");
  host.runPosted();
  EXPECT_EQ(log.count({"while muted"}), 0u);
  EXPECT_EQ(captureScript->starts(), 2);
}

TEST_F(DictationTest, AnEngineThatFailsToLoadLeavesDictationOff) {
  // An unknown engine name falls back to the local whisper engine and its default model. The
  // scripted init then throws the configured error.
  settings.engine = "noSuchEngine";
  engineScript->initError = "whisper.cpp model not found at: /x/ggml-medium-q5_0.bin";
  start();
  EXPECT_EQ(dictation->engineKind(), stt::EngineKind::whisperCpp);
  EXPECT_EQ(
      log.count(
          {"ERR ", "engine init failed engine=whisperCpp model=ggml-medium-q5_0.bin msg=whisper.cpp model not found"}),
      1u);
  EXPECT_FALSE(dictation->hasEngine());
  EXPECT_EQ(log.count({"dictation disabled"}), 1u);
  ASSERT_EQ(engineScript->setups.size(), 1u);
  EXPECT_EQ(engineScript->setups[0].modelPath, temp.path() / "models" / "ggml-medium-q5_0.bin");
  // The model file does not exist under the models folder, so the short reason is "model file
  // missing" rather than the engine's message. Compare the "bad magic" case below, where the file
  // exists.
  EXPECT_EQ(dictation->offReason(), "model file missing");
}

// What the tooltip says while dictation is off, for each way a start fails,
// and nothing once it runs.
TEST_F(DictationTest, AStartThatLeavesDictationOffKeepsTheShortReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"running", [] {}, ""},
      {"model file missing", [&] { engineScript->initError = "not found"; }, "model file missing"},
      {"model file there but not loaded",
       [&] {
         engineScript->initError = "bad magic";
         std::filesystem::create_directories(temp.path() / "models");
         std::ofstream(temp.path() / "models" / "ggml-medium-q5_0.bin") << "junk";
       },
       "bad magic"},
      {"VAD model unreadable",
       [&] {
         vadMissing = true;
         std::filesystem::create_directories(temp.path() / "models");
         std::ofstream(temp.path() / "models" / "ggml-silero-v5.1.2.bin") << "junk";
       },
       "VAD model unreadable"},
      {"no microphone", [&] { captureScript->failStart = true; }, "the microphone did not start"},
  };
  // Each case starts from a clean state: no models folder, no init error, VAD present, microphone
  // working. Only its own arrange step changes one of these.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp.path() / "models");
    engineScript->initError.clear();
    vadMissing = false;
    captureScript->failStart = false;
    c.arrange();
    const int refreshes = host.refreshes.load();
    start();
    EXPECT_EQ(dictation->offReason(), c.reason);
    // The worker runs exactly when there is no reason, so "running" is the only case that leaves
    // the reason empty.
    EXPECT_EQ(dictation->audioWorkerRunning(), std::string(c.reason).empty());
    // A failed start must redraw the tray at once, so the tooltip shows the reason without waiting
    // for another event.
    EXPECT_GT(host.refreshes.load(), refreshes);  // the tooltip follows at once
    // The next case's start builds a new dictation, and the old one is destroyed here first.
    dictation.reset();
  }
}

// A local model that is there but does not load: the tooltip carries the
// engine's own message, which names what failed, not a guess about the file.
TEST_F(DictationTest, ALocalModelThatFailsAfterItsFileIsReadIsToldByTheEnginesOwnMessage) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  realEngines = true;
  const auto models = temp.path() / "models";
  // Writes a synthetic ggml model with the given number of mel bands, and a ct2 folder built from
  // it, into the models folder.
  const auto writeModel = [&](int mels) {
    test::SyntheticWhisperOptions ggml = test::tinyWhisperOptions();
    ggml.nMels = mels;
    std::filesystem::create_directories(models);
    test::writeSyntheticWhisperModel(models / "tiny.ggml", ggml);
    test::SyntheticCt2Options ct2;
    ct2.ggmlModel = models / "tiny.ggml";
    test::writeSyntheticCt2Directory(models / "ct2", ct2);
  };
  const struct {
    const char* name;
    stt::EngineKind kind;
    const char* model;
    int gpuMode;
    std::function<void()> arrange;
    const char* named;  // what the reason names; null: the missing-file reason
  } cases[] = {
      {"tokenizer", stt::EngineKind::ct2, "ct2", 2,
       [&] {
         writeModel(128);
         // A tokenizer with one vocabulary entry, so the ct2 engine fails while reading it.
         std::ofstream(models / "ct2" / "tokenizer.json") << R"({"model": {"vocab": {"a": 0}}})";
       },
       "tokenizer"},
      {"band count", stt::EngineKind::ct2, "ct2", 2, [&] { writeModel(80); }, "80 mel bands"},
      {"forced GPU", stt::EngineKind::whisperCpp, "tiny.ggml", 1, [&] { writeModel(80); }, "processor only"},
      {"missing folder", stt::EngineKind::ct2, "none", 2, [&] { writeModel(128); }, nullptr},
  };
  // log.clear runs per case, so exactly one "engine init failed" line belongs to the current case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models);
    c.arrange();
    settings.engine = std::string(stt::engineId(c.kind));
    settings.engines[c.kind].model = c.model;
    settings.engines[c.kind].gpuMode = c.gpuMode;
    log.clear();
    start();
    const auto failed = log.matching({"ERR ", "engine init failed"});
    ASSERT_EQ(failed.size(), 1u);
    // The message is the text after " msg=", with a trailing newline removed. For a real engine
    // failure, the off reason must equal it exactly.
    std::string message = failed[0].substr(failed[0].find(" msg=") + 5);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    if (c.named) {
      EXPECT_EQ(dictation->offReason(), message);
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
    } else {
      EXPECT_EQ(dictation->offReason(), "model file missing");
    }
    dictation.reset();
  }
}

// A cloud engine whose key, resource name or region keeps it from starting:
// the tooltip says which field of which engine's dialog to fill in, in the
// dialog's words, never a settings key.
TEST_F(DictationTest, ACloudEngineThatDoesNotStartSaysWhichFieldOfWhichDialog) {
  realEngines = true;
  using K = stt::EngineKind;
  const struct {
    K kind;
    const char* key;
    const char* endpoint;
    std::string reason;
  } cases[] = {
      {K::openAi, "", "", "no API key \u2014 enter it in Engine \u203a OpenAI..."},
      {K::groq, "", "", "no API key \u2014 enter it in Engine \u203a Groq Whisper..."},
      {K::deepgram, "", "", "no API key \u2014 enter it in Engine \u203a Deepgram..."},
      {K::assemblyAi, "", "", "no API key \u2014 enter it in Engine \u203a AssemblyAI..."},
      {K::google, "", "", "no API key \u2014 enter it in Engine \u203a Google Speech-to-Text..."},
      {K::azure, "", "myres", "no API key \u2014 enter it in Engine \u203a Azure AI Speech..."},
      {K::azure, "k", "", "no resource name \u2014 enter it in Engine \u203a Azure AI Speech... \u203a Advanced"},
      {K::azure, "k", "my.res/x",
       "resource name not usable \u2014 correct it in Engine \u203a Azure AI Speech... \u203a Advanced"},
      {K::speechmatics, "", "eu1", "no API key \u2014 enter it in Engine \u203a Speechmatics..."},
      {K::speechmatics, "k", "", "no region \u2014 choose one in Engine \u203a Speechmatics... \u203a Advanced"},
      {K::speechmatics, "k", "eu1.evil.example",
       "region not usable \u2014 choose one in Engine \u203a Speechmatics... \u203a Advanced"},
  };
  // Each case sets only the key and endpoint of one engine kind. The real engine refuses to start,
  // and the reason names the dialog and field to fix, such as a region with extra name parts after
  // "eu1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    settings.engine = std::string(stt::engineId(c.kind));
    settings.engines[c.kind].apiKey = c.key;
    settings.engines[c.kind].endpoint = c.endpoint;
    start();
    EXPECT_FALSE(dictation->hasEngine());
    EXPECT_EQ(dictation->offReason(), c.reason);
    // The tooltip prefixes the reason with the program name and the off sign. Its length is
    // checked as wxString counts characters, to fit the 127 that notification areas show.
    const std::string tooltip = trayTooltip(false, true, dictation->offReason());
    EXPECT_EQ(tooltip, "Velquarin 2026.1.0.53 \u2014 \u26a0 Dictation is off: " + c.reason);
    // Within what notification areas show of a tooltip.
    EXPECT_LE(wxString::FromUTF8(tooltip).length(), 127u);
    dictation.reset();
  }
}

TEST_F(DictationTest, AnEmptyLanguageIsLoggedAsAuto) {
  // An empty language is logged as "auto". A gpuMode of 7 reaches the engine setup as 0.
  settings.engines[stt::EngineKind::whisperCpp].language = "";
  settings.engines[stt::EngineKind::whisperCpp].gpuMode = 7;
  start();
  EXPECT_EQ(log.count({"engine active", "language=auto"}), 1u);
  EXPECT_EQ(engineScript->setups.at(0).gpuMode, 0);
}

TEST_F(DictationTest, AMicrophoneChosenWhileMutedWaitsForTheUnmute) {
  start();
  dictation->setMuted(true);
  // While muted, the choice is saved, logged and written to settings.txt, but the capture is not
  // started: starts stays 1 until the unmute.
  dictation->chooseMicrophone("alsa_input.usb-mic");
  EXPECT_EQ(captureScript->starts(), 1);
  EXPECT_EQ(dictation->microphone(), "alsa_input.usb-mic");
  EXPECT_EQ(log.count({"microphone selected", "id=alsa_input.usb-mic"}), 1u);
  EXPECT_NE(readFile(temp.path() / "settings.txt").find("microphone = alsa_input.usb-mic"), std::string::npos);
  dictation->setMuted(false);
  EXPECT_EQ(captureScript->starts(), 2);
  EXPECT_EQ(captureScript->startedWith.back(), "alsa_input.usb-mic");

  // Unmuted, a new choice restarts the capture at once. The empty id means the default device and
  // is logged as "(default)".
  dictation->chooseMicrophone("");
  EXPECT_EQ(captureScript->starts(), 3);
  EXPECT_EQ(captureScript->startedWith.back(), "");
  EXPECT_EQ(log.count({"microphone selected", "id=(default)"}), 1u);
}

// Nobody can see or stop a program whose icon no host shows: audio stops
// when the host goes and starts again when one is back, and nothing the
// user does meanwhile (a dialog still open, a mute toggled) starts it early.
TEST_F(DictationTest, AudioRunsOnlyWhileAHostShowsTheIcon) {
  engineScript->add("after the host came back");
  start();
  ASSERT_EQ(captureScript->starts(), 1);
  ASSERT_TRUE(dictation->audioWorkerRunning());

  // Losing the host stops the capture and the worker and logs one warning. The repeated call below
  // adds no second warning.
  dictation->setIconShown(false);
  EXPECT_EQ(captureScript->stops, 1);
  EXPECT_FALSE(dictation->audioWorkerRunning());
  EXPECT_EQ(log.count({"WARN", "notification-area host gone \u2014 audio stopped until one is back"}), 1u);
  dictation->setIconShown(false);
  // A microphone choice, an engine change and a mute toggle while hidden must not start audio;
  // starts stays at 1.
  dictation->chooseMicrophone("alsa_input.usb-mic");
  dictation->chooseEngine(stt::EngineKind::groq, [](stt::EngineKind, stt::EngineOptions&) { return true; });
  dictation->setMuted(true);
  dictation->setMuted(false);
  EXPECT_EQ(captureScript->starts(), 1) << "audio started while no icon showed";
  EXPECT_EQ(log.count({"notification-area host gone"}), 1u);

  // The host's return restarts audio with the microphone chosen while hidden.
  dictation->setIconShown(true);
  EXPECT_EQ(log.count({"notification-area host back audio=restarted"}), 1u);
  ASSERT_EQ(captureScript->starts(), 2);
  EXPECT_EQ(captureScript->startedWith.back(), "alsa_input.usb-mic");
  EXPECT_TRUE(dictation->audioWorkerRunning());
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  EXPECT_EQ(typed()[0], "after the host came back");

  // Muted, a host that comes back leaves audio off until the unmute.
  dictation->setMuted(true);
  // While muted, the host's return logs "audio=muted" and starts nothing. The unmute alone brings
  // the third start.
  dictation->setIconShown(false);
  dictation->setIconShown(true);
  EXPECT_EQ(log.count({"notification-area host back audio=muted"}), 1u);
  EXPECT_EQ(captureScript->starts(), 2);
  dictation->setMuted(false);
  EXPECT_EQ(captureScript->starts(), 3);
}

TEST_F(DictationTest, AMicrophoneThatCannotStartIsStillSaved) {
  start();
  // Set after start, so only the new device fails. The choice is still written to the settings
  // file.
  captureScript->failStart = true;
  dictation->chooseMicrophone("gone");
  EXPECT_EQ(log.count({"ERR ", "capture start failed", "msg=no such source: gone"}), 1u);
  EXPECT_EQ(log.count({"dictation disabled"}), 1u);
  EXPECT_NE(readFile(temp.path() / "settings.txt").find("microphone = gone"), std::string::npos);
}

TEST_F(DictationTest, FirstRunSwitchesAutostartOnOnce) {
  dictation = std::make_unique<Dictation>(host, seams());
  // The first call writes the ".firstRunDone" marker holding "1" into the app data folder and
  // switches autostart on once. The second call finds the marker and does neither.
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
  // The seam's return value decides the logged result: true gives "ok" and false gives "failed".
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

// A full disk loses the user's choices: the log and the tooltip say so with
// the system's reason, and the file keeps what it held until a write fits.
TEST_F(DictationTest, ASettingsWriteRefusedByAFullDiskIsLoggedAndShownAndTheOldFileStaysWhole) {
  // settingsPath is moved into the filesystem that can be filled before start, so every write of
  // this dictation goes there.
  test::FullFilesystem disk(temp.path() / "disk");
  settingsPath = disk.folder() / "settings.txt";
  settings.microphone = "mic-a";
  start();
  dictation->writeSettingsFile();
  const std::string before = readFile(settingsPath);
  ASSERT_NE(before.find("microphone = mic-a"), std::string::npos);
  EXPECT_EQ(dictation->settingsProblem(), "");
  const int refreshes = host.refreshes;

  std::string reason = "No space left on device";
  // Where mounting is not allowed, a file size limit of half the current file stands in. A rewrite
  // of the same settings cannot fit, and the system reports "File too large".
  if (disk.mounted()) {
    disk.fill();
    dictation->chooseMicrophone("mic-b");
  } else {  // no right to mount here: a size limit refuses the write as surely
    reason = "File too large";
    test::FileSizeLimit full(before.size() / 2);
    dictation->chooseMicrophone("mic-b");
  }
  // The refused write left the earlier file byte for byte as it was.
  EXPECT_EQ(readFile(settingsPath), before);
  const auto errors = log.matching({"ERR ", "settings not saved", settingsPath.string(), reason});
  ASSERT_EQ(errors.size(), 1u) << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_NE(dictation->settingsProblem().find(reason), std::string::npos) << dictation->settingsProblem();
  EXPECT_GT(host.refreshes, refreshes) << "the tooltip is redrawn";
  // With dictation on, the tooltip keeps "Listening" and adds a second line with the warning and
  // the system's reason.
  const std::string tooltip = trayTooltip(false, true, dictation->offReason(), {}, dictation->settingsProblem());
  EXPECT_NE(tooltip.find("Listening\n\u26a0 Settings not saved: "), std::string::npos) << tooltip;
  EXPECT_NE(tooltip.find(reason), std::string::npos) << tooltip;

  // Once there is room again the next write saves all and the warning goes.
  disk.makeRoom();
  // The next successful write saves the microphone chosen during the failure and clears the
  // problem, so the tooltip has no Settings line.
  dictation->writeSettingsFile();
  EXPECT_NE(readFile(settingsPath).find("microphone = mic-b"), std::string::npos);
  EXPECT_EQ(dictation->settingsProblem(), "");
  EXPECT_EQ(trayTooltip(false, true, "", {}, dictation->settingsProblem()).find("Settings"), std::string::npos);
}

// Shutdown with nothing made (start-up ended before the components) and the
// destructor after a full start must both be clean.
TEST_F(DictationTest, ShutdownWorksWhateverWasMade) {
  {
    // A dictation that never ran start must accept stopAudio and shutdownComponents. Its posted
    // calls are drained before the real start so they do not mix with the next run.
    Dictation bare(host, seams());
    bare.stopAudio();
    bare.shutdownComponents();
  }
  host.runPosted();
  start();
  test::pushUtterance(*captureScript);
  // Shutdown follows pushUtterance without waiting, so it may meet frames still flowing through
  // the pipeline.
  dictation->shutdownComponents();
  dictation->closeLogStore();
  EXPECT_EQ(log.count({"velquarinApp: exited"}), 1u);
  dictation.reset();
}

// ------------------------------------------------------------ dialog commands

TEST_F(DictationTest, AConfirmedEngineDialogMakesTheEngineThatTypesTheNextPhrase) {
  engineScript->add("first");
  engineScript->add("second");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));

  // A key with a non-ASCII letter, a space, a '#' and quotes, to show that it survives the
  // settings file round trip intact.
  const std::string key = "sk-\u00e9 #\"quoted\"";
  dictation->chooseEngine(stt::EngineKind::groq, [&](stt::EngineKind kind, stt::EngineOptions& options) {
    EXPECT_EQ(kind, stt::EngineKind::groq);
    options.apiKey = key;
    options.model = "whisper-large-v3-turbo";
    options.prompt = "Zo\u00eb, #tag";
    return true;
  });
  EXPECT_EQ(dictation->engineKind(), stt::EngineKind::groq);
  // "was" is the groq model before the dialog and "now" is the one confirmed.
  EXPECT_EQ(log.count({"engine dialog confirmed engine=groq was=whisper-large-v3 now=whisper-large-v3-turbo"}), 1u);
  {
    std::lock_guard lock(engineScript->mutex);
    // Two setups: the initial engine at start, then the groq engine built from the confirmed
    // options.
    ASSERT_EQ(engineScript->setups.size(), 2u);
    EXPECT_EQ(engineScript->setups.back().options.apiKey, key);
    EXPECT_EQ(engineScript->setups.back().options.model, "whisper-large-v3-turbo");
  }
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  EXPECT_EQ(typed()[1], "second");
  EXPECT_GE(host.refreshes.load(), 1);
  dictation->stopAudio();
  const auto metrics = metricsLines();
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_NE(metrics[2].find(",groq,whisper-large-v3-turbo,"), std::string::npos) << metrics[2];

  // What was confirmed is on disk, and a restart reads it back.
  const core::Settings reread = core::loadSettings(temp.path() / "settings.txt", temp.path() / "master.key");
  EXPECT_EQ(reread.engine, "groq");
  EXPECT_EQ(reread.engines[stt::EngineKind::groq].apiKey, key);
  EXPECT_EQ(reread.engines[stt::EngineKind::groq].prompt, "Zo\u00eb, #tag");
  EXPECT_EQ(readFile(temp.path() / "settings.txt").find("sk-\u00e9"), std::string::npos) << "the key is sealed";
}

TEST_F(DictationTest, AnEngineThatFailsAfterItsDialogGivesWayToThePreviousOne) {
  start();
  dictation->chooseEngine(stt::EngineKind::openAi, [&](stt::EngineKind, stt::EngineOptions& options) {
    options.model = "whisper-1";
    // The error is set inside the dialog, so the initial engine has already loaded and only the
    // newly chosen engine's init throws.
    std::lock_guard lock(engineScript->mutex);
    engineScript->initError = "no key";
    return true;
  });
  EXPECT_EQ(dictation->engineKind(), stt::EngineKind::whisperCpp);
  EXPECT_EQ(log.count({"engine change failed; reverting from=openAi to=whisperCpp"}), 1u);
  // On disk the engine is back to the previous one, but the options edited in the dialog are kept.
  const core::Settings reread = core::loadSettings(temp.path() / "settings.txt", temp.path() / "master.key");
  EXPECT_EQ(reread.engine, "whisperCpp");
  EXPECT_EQ(reread.engines[stt::EngineKind::openAi].model, "whisper-1") << "the edited options stay";
}

TEST_F(DictationTest, CancelledDialogsChangeNothingInMemoryOrOnDisk) {
  start();
  const int refreshes = host.refreshes.load();
  dictation->chooseEngine(stt::EngineKind::deepgram, [](stt::EngineKind, stt::EngineOptions& options) {
    options.apiKey = "typed then cancelled";
    return false;
  });
  dictation->editTextOutput(
      [](core::TextOutputSettings& text, core::RewriteSettings& rewrite) {
        text.typedPrefix = "x";
        rewrite.enabled = true;
        return false;
      },
      [](const core::RewriteSettings&) { ADD_FAILURE() << "the rewriter is not reconfigured"; });
  dictation->editLogs([](core::LogSettings& logs, const std::filesystem::path&, const std::string&) {
    logs.folder = "/elsewhere";
    return false;
  });
  // Of the three cancelled dialogs, only the engine item refreshes the tray.
  EXPECT_EQ(host.refreshes.load(), refreshes + 1) << "the engine item still refreshes the icon";
  // start writes no settings file, so its absence shows that no cancelled dialog saved anything.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "settings.txt"));
  EXPECT_EQ(dictation->engineKind(), stt::EngineKind::whisperCpp);
  EXPECT_EQ(dictation->settings().engines[stt::EngineKind::deepgram].apiKey, "");
  EXPECT_EQ(dictation->typingDesk().textOutput().typedPrefix, "");
  EXPECT_FALSE(dictation->typingDesk().rewriteSettings().enabled);
  EXPECT_EQ(dictation->settings().logs.folder, settings.logs.folder);
  EXPECT_EQ(log.count({"engine dialog confirmed"}) + log.count({"text output changed"}) + log.count({"logs changed"}),
            0u);
}

TEST_F(DictationTest, ConfirmedTextOutputShapesTheNextPhraseAndReachesTheRewriter) {
  engineScript->add("one, two");
  engineScript->add("three, four");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  std::vector<core::RewriteSettings> configured;
  // The new shaping applies from the next phrase on. "one, two" was typed before it and stays as
  // it was.
  dictation->editTextOutput(
      [](core::TextOutputSettings& text, core::RewriteSettings& rewrite) {
        text.typedCase = "upper";
        text.typedRemove = ",";
        text.typedSuffix = " \u00bb";
        rewrite.model = "vendor/model";
        return true;
      },
      [&](const core::RewriteSettings& rewrite) { configured.push_back(rewrite); });
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{"one, two", "THREE FOUR \u00bb"}));
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0].model, "vendor/model");
  EXPECT_EQ(log.count({"rewrite changed on=no model=vendor/model appName=no"}), 1u);
  EXPECT_EQ(log.count({"text output changed prefixChars=0 suffixChars=3 case=upper removeChars=1"}), 1u);
  const core::Settings reread = core::loadSettings(temp.path() / "settings.txt", temp.path() / "master.key");
  EXPECT_EQ(reread.textOutput.typedSuffix, " \u00bb");
  EXPECT_EQ(reread.textOutput.typedRemove, ",");
  EXPECT_EQ(reread.rewrite.model, "vendor/model");
}

TEST_F(DictationTest, ConfirmedLogsMoveTheRowsToTheNewFolderAtOnce) {
  engineScript->add("before");
  engineScript->add("after");
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  // The new folder name has a non-ASCII letter, a space and '#', so the path is used verbatim.
  const auto moved = temp.path() / "Di\u00e1rio #2";
  std::filesystem::path shownRoot;
  dictation->editLogs([&](core::LogSettings& logs, const std::filesystem::path& root, const std::string& stamp) {
    shownRoot = root;
    // The dialog receives the current diagnostics root and a 19-character stamp.
    EXPECT_EQ(stamp.size(), 19u);
    logs.folder = moved.string();
    logs.keepFor[core::LogKind::Transcripts] = "off";
    return true;
  });
  EXPECT_EQ(shownRoot, temp.path() / "diagnostics");
  EXPECT_EQ(log.count({"logs changed folder=" + moved.string() + " appliesNextRun=folder"}), 1u);
  EXPECT_EQ(log.count({"log kind kind=transcripts keep=off"}), 1u);
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 2; }));
  dictation->stopAudio();
  // The old folder's file stops at its header and the first row; the second row went to the new
  // folder.
  EXPECT_EQ(metricsLines().size(), 2u) << "the old folder has its header and the first row";
  const auto newMetrics = test::runFileLines(moved / "metrics");
  ASSERT_EQ(newMetrics.size(), 2u);
  EXPECT_EQ(newMetrics[0], std::string(kMetricsHeader));
  // Transcripts were switched off in the dialog, so the new folder never gets a transcripts
  // folder.
  EXPECT_FALSE(std::filesystem::exists(moved / "transcripts")) << "a kind switched off stops now";
  EXPECT_EQ(core::loadSettings(temp.path() / "settings.txt", temp.path() / "master.key").logs.folder, moved.string());
}

}  // namespace
}  // namespace velquarin::app

namespace velquarin::app {
namespace {

// ---------------------------------------------------------------- live

class LiveDictationTest : public DictationTest {
 protected:
  // Every live test starts with this engine kind in live mode, with a model and an endpointing of
  // 550 ms passed on to the engine setup.
  LiveDictationTest() {
    settings.engine = "deepgram";
    settings.engines[stt::EngineKind::deepgram].live = true;
    settings.engines[stt::EngineKind::deepgram].model = "nova-3";
    settings.phrasing.liveEndpointingMs = 550;
  }
};

TEST_F(LiveDictationTest, WordsAreTypedWhileTheUserSpeaks) {
  settings.addIndex = true;
  settings.textOutput.typedSuffix = ". ";
  start();
  // Start-up made exactly one live engine of the configured kind, and its setup carries the
  // endpointing and model.
  ASSERT_EQ(liveKinds, std::vector<stt::EngineKind>{stt::EngineKind::deepgram});
  EXPECT_EQ(liveScript->setup.endpointingMs, 550);
  EXPECT_EQ(liveScript->setup.options.model, "nova-3");
  test::pushUtterance(*captureScript);
  // The quiet at the end of the utterance closes the span, and the dictation asks the live engine
  // to finalize once.
  ASSERT_TRUE(waitFor([&] { return liveScript->finalizes.load() == 1; }));
  liveScript->deliver(liveFinal("hello", false));
  liveScript->deliver(liveFinal("world", true));
  EXPECT_EQ(typed(), (std::vector<std::string>{"(1) hello", " world", ". "}));
  EXPECT_EQ(log.count({"live engine unavailable"}), 0u);
  // The metrics row is written once the final answering finalize has closed the utterance.
  ASSERT_EQ(metricsLines().size(), 2u);
  EXPECT_NE(metricsLines()[1].find(",deepgram,nova-3,"), std::string::npos) << metricsLines()[1];
  EXPECT_EQ(engineScript->calls(), 0u);  // the batch engine is not asked
}

TEST_F(LiveDictationTest, ALiveEngineThatCannotOpenLeavesTheSessionToBatch) {
  // open throws before registering a callback, so the session falls back to batch. The failure
  // text is kept for the tooltip.
  liveScript->openError = "Deepgram live: connection refused";
  engineScript->add("from batch");
  start();
  EXPECT_EQ(log.count({"ERR ", "live engine init failed", "msg=Deepgram live: connection refused"}), 1u);
  EXPECT_EQ(log.count({"WARN", "live engine unavailable \u2014 this session runs batch", "engine=deepgram"}), 1u);
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
  EXPECT_EQ(typed(), std::vector<std::string>{"from batch"});
  EXPECT_EQ(dictation->liveFailure(), "Deepgram live: connection refused");
}

// The tooltip says why live did not open, as far as the notification area shows.
TEST(TrayTooltip, SaysWhyTheLiveEngineDidNotOpen) {
  // The live failure shows after "Listening in batch". A longer one is cut to exactly 127
  // characters, but keeps the part that names the cause. An off reason takes its place, and with
  // no reasons only "Listening" is left.
  EXPECT_EQ(trayTooltip(false, true, {}, "Deepgram live: connection refused"),
            "Velquarin 2026.1.0.53 \u2014 Listening in batch \u2014 Deepgram live: connection refused");
  const std::string proxy = "Deepgram live: the proxy 127.0.0.1:3128 (from https_proxy) refused the tunnel (HTTP 403)";
  const std::string tooltip = trayTooltip(false, true, {}, proxy);
  EXPECT_EQ(wxString::FromUTF8(tooltip).length(), 127u);
  EXPECT_NE(tooltip.find("the proxy 127.0.0.1:3128 (from https_proxy) refused the tunnel"), std::string::npos);
  EXPECT_EQ(trayTooltip(false, true, "no VAD model", proxy),
            "Velquarin 2026.1.0.53 \u2014 \u26a0 Dictation is off: no VAD model");
  EXPECT_EQ(trayTooltip(false, true), "Velquarin 2026.1.0.53 \u2014 Listening");
}

// With an empty language this kind does not open live at all. No live engine is made and its own
// log line replaces the generic unavailable warning.
TEST_F(LiveDictationTest, SpeechmaticsWithoutANamedLanguageRunsBatchWithItsOwnLine) {
  settings.engine = "speechmatics";
  settings.engines[stt::EngineKind::speechmatics].live = true;
  settings.engines[stt::EngineKind::speechmatics].language = "";
  settings.engines[stt::EngineKind::speechmatics].model = "enhanced";
  engineScript->add("batch");
  start();
  EXPECT_EQ(log.count({"Speechmatics live needs one named language and a model other than melia-1 \u2014 running batch",
                       "model=enhanced", "language=auto"}),
            1u);
  EXPECT_TRUE(liveKinds.empty());
  EXPECT_EQ(log.count({"live engine unavailable"}), 0u);
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return typed().size() == 1; }));
}

TEST_F(LiveDictationTest, NothingIsTypedOnceStopAudioHasBegun) {
  start();
  test::pushUtterance(*captureScript);
  ASSERT_TRUE(waitFor([&] { return liveScript->finalizes.load() == 1; }));
  liveScript->deliver(liveFinal("typed", false));
  // Set after the first final, so only close delivers "late". It must be dropped, since stopAudio
  // has begun.
  liveScript->finalDuringClose = true;  // a final that arrives while the engine closes
  dictation->stopAudio();
  EXPECT_EQ(liveScript->closes.load(), 1);
  EXPECT_EQ(typed(), std::vector<std::string>{"typed"});
  EXPECT_EQ(log.count({"live result dropped (audio stopped)"}), 1u);
  // And a new start is a new session: numbering and utterance from scratch.
  liveScript->finalDuringClose = false;
  // A new start makes a second live engine, whose final "again" is typed with numbering from
  // scratch.
  dictation->startAudio();
  ASSERT_EQ(liveKinds.size(), 2u);
  liveScript->deliver(liveFinal("again", true));
  const auto after = typed();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "again");
}

// The program's own live engine against loopback peers: its connection is
// made off the tray's thread, the speech said meanwhile waits for it, and
// goes to the batch engine when the connection cannot be made.
class LiveConnectTest : public LiveDictationTest {
 protected:
  LiveConnectTest() {
    // Real live engines need the HTTP client started. The fixture also gives them a key, so they
    // reach the network step.
    core::initHttpClient();
    realLiveEngines = true;
    settings.engines[stt::EngineKind::deepgram].apiKey = "dg-key";
  }
  // The engine's threads must be gone before the route and the peers.
  ~LiveConnectTest() override { dictation.reset(); }

  // Routes the provider's host name to a local port. Connect and upgrade each give up after the
  // given bound.
  void routeTo(std::uint16_t port, std::chrono::milliseconds bound) {
    auto timeouts = test::patientTimeouts();
    timeouts.connect = bound;
    timeouts.upgrade = bound;
    route.emplace(std::map<std::string, std::uint16_t>{{"api.deepgram.com", port}}, timeouts);
  }
  static std::chrono::milliseconds timed(const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  std::string logText() const {
    std::string all;
    for (const auto& line : log.lines()) all += line + "\n";
    return all;
  }
  // Waits as the tray's thread does: running what was posted to it.
  bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return waitFor(
        [&] {
          host.runPosted();
          return done();
        },
        limit);
  }

  // Start-up and an unmute with a connection that cannot be made: neither
  // waits for it, and what was said meanwhile is typed by the batch engine.
  void expectBatchFallback() {
    engineScript->add("said while connecting");
    // The bound routeTo sets is 3 s, so a start that waited for the connection would take longer
    // than the 1 s allowed.
    EXPECT_LT(timed([&] { start(); }), 1000ms) << "start-up waited for the live connection";
    test::pushUtterance(*captureScript);
    ASSERT_TRUE(serveUntil([&] { return typed().size() == 1; })) << logText();
    EXPECT_EQ(typed(), std::vector<std::string>{"said while connecting"});
    // The failed connection is logged once, with a message that names the engine.
    EXPECT_EQ(log.count({"ERR ", "live engine init failed", "msg=Deepgram live: "}), 1u) << logText();
    EXPECT_EQ(log.count({"WARN", "live engine unavailable \u2014 this session runs batch", "engine=deepgram"}), 1u);
    EXPECT_TRUE(dictation->liveFailure().starts_with("Deepgram live: ")) << dictation->liveFailure();

    dictation->setMuted(true);
    // The unmute tries the connection again and must not wait for it either. This second failure
    // makes the "unavailable" count 2.
    EXPECT_LT(timed([&] { dictation->setMuted(false); }), 1000ms) << "the unmute waited for the live connection";
    engineScript->add("after the unmute");
    test::pushUtterance(*captureScript);
    ASSERT_TRUE(serveUntil([&] { return typed().size() == 2; })) << logText();
    EXPECT_EQ(typed()[1], "after the unmute");
    EXPECT_EQ(log.count({"live engine unavailable"}), 2u);
    EXPECT_LT(timed([&] { dictation->stopAudio(); }), 1000ms);
  }

  std::optional<test::ConnectOverrideScope> route;
};

TEST_F(LiveConnectTest, APeerThatNeverAnswersTheUpgradeHoldsNeitherTheTrayNorTheSpeech) {
  test::FakeWssOptions mute;
  mute.neverUpgrade = true;
  test::FakeWssServer peer(mute);
  routeTo(peer.port(), 3000ms);
  expectBatchFallback();
  // One upgrade request from start-up and one from the unmute.
  EXPECT_GE(peer.upgradeRequests().size(), 2u);
  dictation.reset();
}

TEST_F(LiveConnectTest, AProviderThatCannotBeReachedHoldsNeitherTheTrayNorTheSpeech) {
  test::SilentListener unreachable;
  routeTo(unreachable.port(), 3000ms);
  expectBatchFallback();
  dictation.reset();
}

// A slow start (the name lookup takes 1.5 s): the speech said meanwhile is
// sent once the connection is up, and typed from the provider's answer.
TEST_F(LiveConnectTest, SpeechSaidWhileTheConnectionIsMadeIsTypedOnceItIsUp) {
  test::FakeWssServer provider;
  std::atomic<std::size_t> audioBytes{0};
  // Binary messages are counted as audio. The text Finalize request gets one final result
  // answering it, with the transcript "held".
  provider.onMessage([&](const test::FakeWsMessage& m) {
    if (!m.text) audioBytes += m.data.size();
    if (m.text && m.data == R"({"type":"Finalize"})") {
      return std::vector<test::FakeWsMessage>{
          {true,
           R"({"type":"Results","is_final":true,"from_finalize":true,"start":0.2,"duration":0.3,"channel":{"alternatives":[{"transcript":"held"}]}})"}};
    }
    return std::vector<test::FakeWsMessage>{};
  });
  // The name lookup hangs for 1.5 s, while the 10 s bound lets the connection succeed afterwards.
  test::HangingNameLookup lookup(1500ms);
  routeTo(provider.port(), 10000ms);
  EXPECT_LT(timed([&] { start(); }), 1000ms) << "start-up waited for the live connection";
  test::pushUtterance(*captureScript);
  // All frames are consumed while no upgrade has reached the provider. The speech is therefore
  // held until the connection is up.
  ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
  EXPECT_EQ(provider.upgradeRequests().size(), 0u) << "the lookup did not hold the connection back";
  ASSERT_TRUE(serveUntil([&] { return !typed().empty(); })) << logText();
  EXPECT_EQ(typed()[0], "held");
  // At least the ten speech frames of 512 samples at two bytes per sample, 10240 bytes, reached
  // the provider after the wait.
  EXPECT_GE(audioBytes.load(), 10u * 512u * 2u) << "the speech of the wait did not reach the provider";
  EXPECT_EQ(log.count({"live engine unavailable"}), 0u);
  EXPECT_EQ(engineScript->calls(), 0u);
  // The provider is a local of this test and is destroyed before the fixture's destructor, so the
  // dictation goes first.
  dictation.reset();
}

}  // namespace
}  // namespace velquarin::app
