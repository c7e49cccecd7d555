// The microphone side of dictation: the voice-activity model, the capture
// and its recovery, and the audio worker, which scores every frame, shows
// the speech edges on the tray, watches for a dead or silent device and
// hands each scored frame to the pipeline that runs (its FrameSink). A
// restart replaces only the capture and the audio worker; the pipeline runs
// on through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/dictation_host.h"
#include "audio/audio_capture.h"
#include "core/clock.h"
#include "core/vad_settings.h"

namespace velquarin::app {

// The per-frame speech probability (the Silero gate in the program).
class FrameScorer {
 public:
  virtual ~FrameScorer() = default;
  virtual float speechProbability(const float* samples, std::size_t count) = 0;
  virtual void reset() = 0;
};

// Where the audio worker hands each frame: the gate of the running pipeline.
// Called on the audio worker only.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void takeFrame(const float* samples, std::size_t count, float probability) = 0;
  // The device went away or was replaced: forget the speech in progress.
  virtual void resetGate() = 0;
};

struct AudioSessionSeams {
  std::function<std::unique_ptr<audio::IAudioCapture>()> makeCapture;
  // Loads the voice-activity model from the file; throws with a message.
  std::function<std::unique_ptr<FrameScorer>(const std::filesystem::path& modelFile)> loadVad;
  // The clock of the watchdogs and the restart spacing; outlives the session.
  core::Clock* clock = &core::steadyClock();
  std::filesystem::path vadModelFile;
};

class AudioSession {
 public:
  AudioSession(DictationHost& host, AudioSessionSeams seams);
  ~AudioSession();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  // GUI thread, while stopped: the speech threshold and the silence that
  // ends speech on the tray.
  void configure(const audio::VadSettings& vad);

  // --- one start, in this order (GUI thread) ---
  // A fresh model; false (ERR "VAD init failed") when it cannot be loaded.
  bool loadVad();
  // A fresh capture on `microphone` (empty: the default source); false (ERR
  // "capture start failed") when it does not start.
  bool startCapture(const std::string& microphone);
  // The audio worker, feeding `sink` until stop.
  void startWorker(FrameSink& sink);
  // While the worker runs: frames go to `sink` from the next one on, none
  // when it is null. Once it returns, the old sink gets no more frames.
  void switchSink(FrameSink* sink);

  // Stops the capture and the worker and frees model and capture. Any state.
  void stop();

  // The worker clears the model's state and the sink's gate before its next frame.
  void requestReset() { resetRequested_ = true; }
  // Any thread: at most one restart waits on the GUI thread, and restarts
  // come at most once per 30 s.
  void requestCaptureRestart(const std::string& reason);

  bool hasVad() const { return vad_ != nullptr; }
  bool micOk() const { return micOk_.load(); }
  bool workerRunning() const { return running_.load(); }

 private:
  void openCapture();
  void onCaptureStatus(audio::CaptureStatus status);
  void handleRestartRequest(const std::string& reason);
  void restartCapture();
  void launchWorker();
  void audioWorker();
  void runWorker();
  core::Clock::TimePoint now() const { return seams_.clock->now(); }

  DictationHost& host_;
  AudioSessionSeams seams_;
  audio::VadSettings vadSettings_;

  std::unique_ptr<FrameScorer> vad_;
  std::unique_ptr<audio::IAudioCapture> capture_;
  std::mutex sinkMutex_;  // held while the worker hands a frame on
  FrameSink* sink_ = nullptr;
  std::string microphone_;

  std::thread worker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> micOk_{true};
  std::atomic<bool> resetRequested_{false};
  std::atomic<bool> restartPending_{false};
  std::optional<std::chrono::steady_clock::time_point> lastRestart_;

  // The worker's own: the tray's speech edge.
  bool speaking_ = false;
  std::uint32_t quietFrames_ = 0;
};

}  // namespace velquarin::app
