/*
 * Drives the microphone, the voice detector and the frame sink. startCapture opens a device,
 * startWorker launches a thread that pulls frames, watches for dead or silent input, classifies
 * speech and hands each frame to the sink. Restart requests from device callbacks or the worker
 * are posted to the host, throttled, and rebuild capture and worker together.
 */
#include "app/audio_session.h"

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace velquarin::app {

namespace {

constexpr std::string_view kChannel = "velquarinApp";
constexpr auto kRestartSpacing = std::chrono::seconds(30);
constexpr auto kNoFramesLimit = std::chrono::seconds(10);
constexpr auto kSilenceLimit = std::chrono::seconds(15);
constexpr auto kAskSpacing = std::chrono::seconds(30);
constexpr int kFrameWaitMs = 200;

std::int64_t wholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The negated comparison counts NaN as non-zero; -0.0 compares equal to zero and counts as
// silence.
bool hasNonZeroSample(const float* samples, std::size_t count) {
  return std::any_of(samples, samples + count, [](float s) { return !(s == 0.0f); });
}

}  // namespace

AudioSession::AudioSession(DictationHost& host, AudioSessionSeams seams) : host_(host), seams_(std::move(seams)) {}

AudioSession::~AudioSession() { stop(); }

void AudioSession::configure(const audio::VadSettings& vad) { vadSettings_ = vad; }

// The old detector goes first, so a failed load leaves none and returns false.
bool AudioSession::loadVad() {
  vad_.reset();
  try {
    vad_ = seams_.loadVad(seams_.vadModelFile);
  } catch (const std::exception& e) {
    core::logError(kChannel, "VAD init failed", core::logField("msg", e.what()));
    vad_.reset();
  }
  return vad_ != nullptr;
}

bool AudioSession::startCapture(const std::string& microphone) {
  microphone_ = microphone;
  openCapture();
  try {
    capture_->start(microphone_);
  } catch (const std::exception& e) {
    core::logError(kChannel, "capture start failed", core::logField("msg", e.what()));
    return false;
  }
  return true;
}

void AudioSession::startWorker(FrameSink& sink) {
  // Set without the lock since no worker runs yet.
  sink_ = &sink;
  launchWorker();
}

void AudioSession::switchSink(FrameSink* sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = sink;
}

void AudioSession::launchWorker() {
  // A new worker starts out of speech, whatever the one before it saw.
  speaking_ = false;
  quietFrames_ = 0;
  running_ = true;
  worker_ = std::thread([this] { audioWorker(); });
}

void AudioSession::stop() {
  // The worker notices the flag within one frame wait; it is joined before the detector and
  // capture it reads are destroyed.
  running_ = false;
  if (capture_) capture_->stop();
  if (worker_.joinable()) worker_.join();
  vad_.reset();
  capture_.reset();
  switchSink(nullptr);
}

void AudioSession::openCapture() {
  capture_.reset();
  capture_ = seams_.makeCapture();
  capture_->setStatusCallback([this](audio::CaptureStatus status) { onCaptureStatus(status); });
  capture_->setHardReconnectCallback([this] { requestCaptureRestart("the capture supervisor gave up on the device"); });
}

void AudioSession::onCaptureStatus(audio::CaptureStatus status) {
  micOk_ = status == audio::CaptureStatus::connected;
  // Unavailable asks the worker to reset detector and gate on its next loop.
  if (status == audio::CaptureStatus::unavailable) resetRequested_ = true;
  host_.post([&host = host_] { host.refreshTray(); });
}

void AudioSession::requestCaptureRestart(const std::string& reason) {
  // Requests collapse into one until the host handles it.
  if (restartPending_.exchange(true)) return;
  host_.post([this, reason] { handleRestartRequest(reason); });
}

void AudioSession::handleRestartRequest(const std::string& reason) {
  // Cleared before the checks so later requests can post again, even when this one is refused.
  restartPending_ = false;
  if (!capture_ || !running_) return;
  const auto t = now();
  // With the last restart at 0 s, a request at 20 s is logged and dropped; one at 31 s goes ahead.
  if (lastRestart_ && t - *lastRestart_ < kRestartSpacing) {
    const auto sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(t - *lastRestart_).count();
    core::logInfo(kChannel, "capture restart refused \u2014 too soon after the last one",
                  core::logField("reason", reason), core::logField("sinceMs", static_cast<std::int64_t>(sinceMs)));
    return;
  }
  lastRestart_ = t;
  core::logInfo(kChannel, "restarting the capture device", core::logField("reason", reason));
  restartCapture();
}

void AudioSession::restartCapture() {
  if (!capture_ || !running_) return;
  // The worker must be joined before openCapture replaces the capture it pops frames from.
  running_ = false;
  capture_->stop();
  if (worker_.joinable()) worker_.join();
  openCapture();
  try {
    capture_->start(microphone_);
  } catch (const std::exception& e) {
    core::logError(kChannel, "capture restart failed", core::logField("msg", e.what()));
    // The worker stays stopped and running_ false, so later restart requests return early.
    return;
  }
  // The new worker clears stale detector and gate state first.
  resetRequested_ = true;
  launchWorker();
}

void AudioSession::audioWorker() {
  try {
    runWorker();
  } catch (const std::exception& e) {
    core::logError(kChannel, "audio worker stopped", core::logField("msg", e.what()));
  } catch (...) {
    core::logError(kChannel, "audio worker stopped on a non-standard exception");
  }
}

void AudioSession::runWorker() {
  auto lastFrame = now();
  auto lastNonZero = lastFrame;
  std::optional<std::chrono::steady_clock::time_point> lastAsk;
  const auto askedLongAgo = [&](std::chrono::steady_clock::time_point t) {
    return !lastAsk || t - *lastAsk > kAskSpacing;
  };
  const auto askForFreshDevice = [&](const std::string& reason, std::int64_t silentSec, auto t) {
    core::logWarn(kChannel, reason, core::logField("silentSec", silentSec));
    requestCaptureRestart(reason);
    lastAsk = t;
  };
  // Consecutive quiet frames that end speech: silenceMs 500 gives 15; anything under 32 gives 1.
  const std::uint32_t quietLimit = static_cast<std::uint32_t>(std::max(1, vadSettings_.silenceMs / 32));

  while (running_) {
    // Runs on the worker thread, so the detector is never reset while it classifies a frame.
    if (resetRequested_.exchange(false)) {
      vad_->reset();
      std::lock_guard lock(sinkMutex_);
      if (sink_) sink_->resetGate();
    }
    audio::AudioFrame frame = capture_->popFrame(kFrameWaitMs);
    const auto t = now();
    if (frame.count == 0 || !frame.samples) {
      // Both timers move on after asking, so the next ask needs another full limit as well as the
      // ask spacing.
      if (capture_->isRunning() && t - lastFrame > kNoFramesLimit && askedLongAgo(t)) {
        askForFreshDevice("no audio frames \u2014 asking for a fresh capture device", wholeSeconds(t - lastFrame), t);
        lastFrame = lastNonZero = t;
      }
      continue;
    }
    lastFrame = t;
    const float* samples = frame.samples.get();
    if (hasNonZeroSample(samples, frame.count)) {
      lastNonZero = t;
    } else if (capture_->isRunning() && t - lastNonZero > kSilenceLimit && askedLongAgo(t)) {
      askForFreshDevice("frames are all silence \u2014 asking for a fresh capture device",
                        wholeSeconds(t - lastNonZero), t);
      lastNonZero = t;
      continue;
    }

    const float probability = vad_->speechProbability(samples, frame.count);
    // Any frame at the threshold restarts the quiet count; speech ends only after quietLimit
    // frames below it in a row.
    if (probability >= vadSettings_.speechThreshold) {
      quietFrames_ = 0;
      if (!speaking_) {
        speaking_ = true;
        core::logInfo(kChannel, "icon: speech");
        noteHearing(host_);
      }
    } else if (speaking_ && ++quietFrames_ >= quietLimit) {
      speaking_ = false;
      core::logInfo(kChannel, "icon: processing");
      noteProcessing(host_);
    }
    // Held across the call so switchSink cannot swap or clear the sink mid-frame.
    std::lock_guard lock(sinkMutex_);
    if (sink_) sink_->takeFrame(samples, frame.count, probability);
  }
}

}  // namespace velquarin::app
