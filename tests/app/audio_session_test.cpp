// The audio session alone: scripted capture frames, a loudness score, a
// recording sink in place of the pipeline, and a clock that moves when told.
#include "app/audio_session.h"

#include <gtest/gtest.h>

#include "dictation_fakes.h"
#include "support/log_capture.h"

namespace velquarin::app {
namespace {

using test::waitFor;
using namespace std::chrono_literals;

class AudioSessionTest : public ::testing::Test {
 protected:
  // The reset runs in the destructor body, before any member is destroyed. The session's worker
  // therefore ends while the sink, host, clock and capture script it uses are still alive.
  ~AudioSessionTest() override { session.reset(); }

  AudioSessionSeams seams() {
    AudioSessionSeams s;
    // The lambda captures the shared script by value. Every capture the session creates, including
    // the ones made by restarts, reads frames from and counts starts and stops in the script the
    // test pushes to.
    s.makeCapture = [script = captureScript] { return std::make_unique<test::ScriptedCapture>(script); };
    // Throwing here stands for a missing model, and the session is expected to log the message as
    // "VAD init failed". Every scorer shares the vadResets counter, so resets are counted across
    // restarts.
    s.loadVad = [this](const std::filesystem::path& file) -> std::unique_ptr<FrameScorer> {
      if (vadMissing) throw std::runtime_error("Silero VAD model not found at: " + file.string());
      return std::make_unique<test::LoudnessScorer>(vadResets);
    };
    // The session reads time only from this fake. The restart limit and the silence watches move
    // only when a test calls clock.advance.
    s.clock = &clock;
    s.vadModelFile = "/models/silero.bin";
    return s;
  }

  // One start as the dictation runs it; false when the worker could not start.
  bool start(const std::string& microphone = "") {
    // The session is built and configured only once. Later calls reuse it and do not re-read
    // `vad`, so a test that changes `vad` must reset `session` first.
    if (!session) {
      session = std::make_unique<AudioSession>(host, seams());
      session->configure(vad);
    }
    // loadVad and startCapture both run before either result is checked. Without a model the
    // capture still starts, and the worker starts only when both succeed.
    const bool vadLoaded = session->loadVad();
    const bool captureStarted = session->startCapture(microphone);
    if (!vadLoaded || !captureStarted) return false;
    session->startWorker(sink);
    return true;
  }

  test::LogCapture log;
  test::FakeHost host;
  test::FakeClock clock{test::kClockStart};
  audio::VadSettings vad;
  test::RecordingSink sink;
  std::shared_ptr<test::CaptureScript> captureScript = std::make_shared<test::CaptureScript>();
  std::shared_ptr<std::atomic<int>> vadResets = std::make_shared<std::atomic<int>>(0);
  bool vadMissing = false;
  std::unique_ptr<AudioSession> session;
};

TEST_F(AudioSessionTest, EveryFrameReachesTheSinkWithItsScore) {
  ASSERT_TRUE(start());
  test::pushUtterance(*captureScript, 3, 2);
  ASSERT_TRUE(waitFor([&] { return sink.frames() == 5; }));
  session->stop();
  EXPECT_FALSE(session->workerRunning());
  EXPECT_FALSE(session->hasVad());
  // stop() is expected to stop the capture exactly once, not once per component that holds it.
  EXPECT_EQ(captureScript->stops, 1);
}

TEST_F(AudioSessionTest, WithoutAVadModelNoWorkerStartsButTheCaptureRuns) {
  vadMissing = true;
  EXPECT_FALSE(start());
  EXPECT_EQ(log.count({"ERR ", "VAD init failed", "msg=Silero VAD model not found at: /models/silero.bin"}), 1u);
  EXPECT_EQ(captureScript->starts(), 1);
  EXPECT_FALSE(session->workerRunning());
}

TEST_F(AudioSessionTest, CaptureRestartsAtMostOncePerThirtySeconds) {
  ASSERT_TRUE(start());
  session->requestCaptureRestart("first");
  session->requestCaptureRestart("ignored while one is posted");
  // The second request arrives while the first is still posted and is dropped, so exactly one task
  // runs.
  EXPECT_EQ(host.runPosted(), 1);
  EXPECT_EQ(log.count({"restarting the capture device", "reason=first"}), 1u);
  // The count is two: the first start plus the restart.
  ASSERT_EQ(captureScript->starts(), 2);

  clock.advance(10s);
  session->requestCaptureRestart("second");
  host.runPosted();
  EXPECT_EQ(log.count({"capture restart refused", "reason=second", "sinceMs=10000"}), 1u);

  // "third" comes 40 s after the restart for "first", and "fourth" exactly 30 s after "third". The
  // limit counts from the last accepted restart, and an interval of exactly 30 s is allowed.
  for (const char* reason : {"third", "fourth"}) {
    clock.advance(30s);
    session->requestCaptureRestart(reason);
    host.runPosted();
    EXPECT_EQ(log.count({"restarting the capture device", std::string("reason=") + reason}), 1u);
  }
  EXPECT_EQ(captureScript->starts(), 4);
  EXPECT_EQ(log.count({"capture restart refused"}), 1u);

  // Audio still reaches the sink from the new capture.
  test::pushUtterance(*captureScript, 1, 1);
  EXPECT_TRUE(waitFor([&] { return sink.frames() == 2; }));

  session->stop();
  clock.advance(60s);
  // Even 60 s after the last restart, a request made after stop() is dropped without a log line.
  session->requestCaptureRestart("while stopped");
  host.runPosted();
  EXPECT_EQ(log.count({"while stopped"}), 0u);
  EXPECT_EQ(captureScript->starts(), 4);
}

TEST_F(AudioSessionTest, ARestartThatCannotStartLeavesNoWorkerUntilTheNextStart) {
  ASSERT_TRUE(start());
  captureScript->failStart = true;
  session->requestCaptureRestart("gone");
  host.runPosted();
  EXPECT_EQ(log.count({"ERR ", "capture restart failed", "msg=no such source: "}), 1u);
  EXPECT_FALSE(session->workerRunning());
  // After a failed restart, later requests are dropped silently, even past the 30 s limit. Only a
  // stop followed by a new start brings the worker back.
  clock.advance(60s);
  session->requestCaptureRestart("dropped");
  host.runPosted();
  EXPECT_EQ(log.count({"reason=dropped"}), 0u);
  session->stop();
  captureScript->failStart = false;
  EXPECT_TRUE(start());
}

TEST_F(AudioSessionTest, NoFramesForTenSecondsAsksForAFreshDeviceAtMostEveryThirty) {
  ASSERT_TRUE(start());
  // A pop means the worker has read its start time from the clock, so the advances below are
  // measured from that time.
  ASSERT_TRUE(waitFor([&] { return captureScript->pops.load() > 0; }));  // the worker took its start time
  // 10.5 s without frames is logged as silentSec=10, in whole seconds.
  clock.advance(10500ms);
  ASSERT_TRUE(waitFor([&] { return log.count({"WARN", "no audio frames", "silentSec=10"}) == 1; }));
  clock.advance(11s);  // no frames again for more than 10 s, but asked 11 s ago
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log.count({"no audio frames"}), 1u);
  clock.advance(20s);
  // Silence has now lasted 41.5 s, reported as 31 s. Presumably this is counted from the first
  // warning at 10.5 s, which is 31 s earlier.
  ASSERT_TRUE(waitFor([&] { return log.count({"no audio frames", "silentSec=31"}) == 1; }));
  // Both warnings asked for a restart, but the first request was still posted and never run.
  EXPECT_EQ(host.runPosted(), 1);  // one restart waits at a time
  EXPECT_EQ(log.count({"restarting the capture device", "reason=no audio frames"}), 1u);
  session->stop();
}

TEST_F(AudioSessionTest, FifteenSecondsOfExactZerosAsksForAFreshDevice) {
  captureScript->clock = &clock;  // each frame moves the clock by 32 ms
  // 500 frames of 32 ms each span 16 s of the fake clock. That is just enough to pass 15 s of
  // exact zeros once. Because frames keep arriving, the no-frames watch stays quiet.
  for (int i = 0; i < 500; ++i) captureScript->push(std::vector<float>(512, 0.0f));
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
  std::this_thread::sleep_for(20ms);
  session->stop();
  EXPECT_EQ(log.count({"WARN", "frames are all silence", "silentSec=15"}), 1u);
  EXPECT_EQ(log.count({"no audio frames"}), 0u);
  // Only one restart is posted, and it is never run here.
  EXPECT_EQ(host.pendingPosts(), 1u);
  EXPECT_EQ(sink.frames(), 499u);  // the frame that asked is not scored
}

TEST_F(AudioSessionTest, AnUnavailableDeviceRequestsOneResetAndRefreshesTheTray) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitFor([&] { return session->workerRunning(); }));
  const int resetsBefore = vadResets->load();
  captureScript->statusCallback(audio::CaptureStatus::unavailable);
  // Two unavailable reports in a row lead to only one detector reset and one sink reset. The
  // worker performs the resets on its next frame.
  captureScript->statusCallback(audio::CaptureStatus::unavailable);
  EXPECT_FALSE(session->micOk());
  captureScript->push(test::quietFrame());
  // The worker resets the detector, then the sink's gate: wait for both.
  ASSERT_TRUE(waitFor([&] { return vadResets->load() == resetsBefore + 1 && sink.resets.load() >= 1; }));
  EXPECT_EQ(sink.resets.load(), 1);
  host.runPosted();
  EXPECT_EQ(host.refreshes.load(), 2);
  // Reconnecting restores micOk without another detector reset, which the last check confirms.
  captureScript->statusCallback(audio::CaptureStatus::connected);
  EXPECT_TRUE(session->micOk());
  session->stop();
  EXPECT_EQ(vadResets->load(), resetsBefore + 1);
}

TEST_F(AudioSessionTest, QuietFramesEndSpeechAfterSilenceMsOverThirtyTwoFrames) {
  struct Case {
    int silenceMs;
    int framesToProcessing;
  };
  // The expected frame counts are 12 for 400 ms, which is 400/32 rounded down, and 1 for 20 ms,
  // where 20/32 rounds down to zero and is raised to one.
  for (const Case c : {Case{400, 12}, Case{20, 1}}) {
    SCOPED_TRACE(c.silenceMs);
    log.clear();
    vad.silenceMs = c.silenceMs;
    ASSERT_TRUE(start());
    captureScript->push(test::speechFrame());
    // One quiet frame fewer than the count must not end speech. The last frame pushed below must
    // end it.
    for (int i = 0; i < c.framesToProcessing - 1; ++i) captureScript->push(test::quietFrame());
    ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count({"icon: processing"}), 0u);
    captureScript->push(test::quietFrame());
    EXPECT_TRUE(waitFor([&] { return log.count({"icon: processing"}) == 1; }));
    // The next case's start() builds a new session, which is the only way configure picks up the
    // new silenceMs.
    session.reset();
  }
}

// A stop or a capture restart in the middle of speech: the new worker begins
// quiet, so the first quiet frames must not end a "speech" it never heard.
TEST_F(AudioSessionTest, EveryNewWorkerBeginsOutOfTheSpeakingState) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "stop and start");
    log.clear();
    ASSERT_TRUE(start());
    for (int i = 0; i < 5; ++i) captureScript->push(test::speechFrame());
    ASSERT_TRUE(waitFor([&] { return log.count({"icon: speech"}) == 1; }));
    ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
    if (restart) {
      // 60 s clears the 30 s restart limit, so this restart is accepted instead of refused.
      clock.advance(60s);
      session->requestCaptureRestart("test");
      host.runPosted();
      ASSERT_EQ(log.count({"restarting the capture device"}), 1u);
    } else {
      session->stop();
      ASSERT_TRUE(start());
    }
    // If a new worker inherited the speaking state, these quiet frames would end that speech and
    // log "icon: processing".
    for (int i = 0; i < 20; ++i) captureScript->push(test::quietFrame());
    ASSERT_TRUE(waitFor([&] { return captureScript->queued() == 0; }));
    std::this_thread::sleep_for(10ms);
    session->stop();
    EXPECT_EQ(log.count({"icon: processing"}), 0u);
  }
}

}  // namespace
}  // namespace velquarin::app
