// The dictation machinery of the tray program, apart from the toolkit: the
// settings and diagnostics of the run, the engine, the audio start and stop,
// the worker threads of the batch road, the typing state with the rewrite
// application, and the menu commands that need no dialog. VelquarinApp owns
// one and gives it a host through which it reaches the GUI thread and the
// tray icon; tests give it a host of their own and scripted parts at the
// seams (capture, voice activity, engine, injector, clock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/audio_queue.h"
#include "app/tray_state.h"
#include "app/typing_state.h"
#include "app/utterance_metrics.h"
#include "audio/audio_capture.h"
#include "audio/input_device.h"
#include "audio/phrase_grouper.h"
#include "audio/span_gate.h"
#include "core/log_store.h"
#include "core/settings.h"
#include "injection/injector.h"
#include "stt/engine_catalog.h"
#include "stt/stt_engine.h"

namespace velquarin::app {

inline constexpr const char* kSileroModelFile = "ggml-silero-v5.1.2.bin";

// What the dictation needs from the program around it.
class DictationHost {
 public:
  virtual ~DictationHost() = default;
  // Runs `call` later on the GUI thread; calls run in the order posted.
  virtual void post(std::function<void()> call) = 0;
  // GUI thread only. Both do nothing while there is no tray icon.
  virtual void showTrayState(TrayState state, double confidence) = 0;
  virtual void refreshTray() = 0;
};

// The per-frame speech probability (the Silero gate in the program).
class FrameScorer {
 public:
  virtual ~FrameScorer() = default;
  virtual float speechProbability(const float* samples, std::size_t count) = 0;
  virtual void reset() = 0;
};

// One typed text offered for a rewrite: what the rewriter is handed.
struct RewriteOffer {
  std::string text;          // shaped, with its number, without prefix and suffix
  std::string language;      // as the engine reported it
  std::string priorContext;  // typed before it in the same window
  std::string appName;       // the foreground program, when the user allows it
  WindowHandle window = 0;
  std::uint64_t sequence = 0;  // the typed counter right after it was typed
};

// The rewriter as the dictation reaches it.
struct RewriteHooks {
  std::function<void(RewriteOffer)> submit;
  std::function<void()> clear;
};

// The program's parts at each seam; tests replace some of them.
struct DictationSeams {
  std::function<std::unique_ptr<audio::IAudioCapture>()> makeCapture;
  // Loads the voice-activity model from the file; throws with a message.
  std::function<std::unique_ptr<FrameScorer>(const std::filesystem::path& modelFile)> loadVad;
  std::function<std::unique_ptr<stt::IStt>(stt::EngineKind)> makeEngine;
  std::function<WindowHandle()> foregroundWindow;
  std::function<std::string()> foregroundAppName;
  std::function<bool(bool on)> setAutostart;
  // The monotonic clock that drives the watchdogs, the restart limit and the
  // grouper's flush.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::filesystem::path appDataDir;
  std::filesystem::path modelsDir;
  std::filesystem::path settingsPath;

  // The real ones: PulseAudio capture, Silero, the engine factory, X11.
  static DictationSeams system();
};

// The program's keystroke injector (XTest).
std::unique_ptr<injection::IInjector> makeSystemInjector();

class Dictation {
 public:
  Dictation(DictationHost& host, DictationSeams seams);
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  // --- start-up, in the order the program runs them (GUI thread) ---
  // loadSettings, the run's start time, the retention sweep, the store, the
  // log file, the metrics header.
  void initLogStore();
  // The same with settings already in hand (tests).
  void initLogStore(core::Settings settings);
  // On a first run: autostart on, ".firstRunDone", the log line. Returns
  // whether this was a first run.
  bool handleFirstRun();
  void setInjector(std::unique_ptr<injection::IInjector> injector);
  // The rewriter: where offers go, and how a waiting one is dropped.
  void setRewriteHooks(RewriteHooks hooks);
  // The rewrite settings, copied under the settings lock.
  core::RewriteSettings rewriteSnapshot();
  // Microphone and engine kind from the settings.
  void takeDeviceAndEngineFromSettings();
  bool createEngine();
  // Gates and queues, configured from copies of the settings.
  void makePipeline();

  // --- audio (GUI thread) ---
  void startAudio();
  void stopAudio();
  // Any thread: at most one restart waits on the GUI thread.
  void requestCaptureRestart(const std::string& reason);

  // --- commands (GUI thread) ---
  void setMuted(bool on);
  void chooseMicrophone(const std::string& id);
  void toggleAutostart(bool on);
  void writeSettingsFile();
  core::TextOutputSettings textOutputSnapshot();

  // --- shutdown (GUI thread) ---
  // stopAudio and every component but the store, in the program's order.
  void shutdownComponents();
  // LOG "exited" and the store goes.
  void closeLogStore();

  // --- posted to the GUI thread from any thread ---
  void noteHearing();
  void noteProcessing();
  void noteResult(double confidence);

  // The rewriter's callback: erases what was typed and types the correction
  // when nothing was typed since. Rewriter thread.
  bool applyRewrite(std::uint64_t sequence, std::size_t typedUnits, const std::string& reply);

  // --- state the tray shows ---
  bool muted() const { return muted_; }
  bool micOk() const { return micOk_.load(); }
  stt::EngineKind engineKind() const { return engineKind_; }
  const std::string& microphone() const { return microphone_; }
  const core::Settings& settings() const { return settings_; }
  bool hasEngine() const { return stt_ != nullptr; }
  bool audioWorkerRunning() const { return audioRunning_.load(); }

  // What was typed last (tests and the tray look at it).
  TypingState typingStateSnapshot();

 private:
  bool liveWanted();
  void openCapture();
  void restartCapture();
  void handleRestartRequest(const std::string& reason);
  void onCaptureStatus(audio::CaptureStatus status);

  void audioWorker();
  void grouperWorker();
  void phraseWorker();
  void pushPhrase(audio::Phrase phrase);
  void transcribePhrase(audio::Phrase phrase);
  void submitRewrite(const std::string& text, const std::string& language);
  void dumpWav(core::LogKind kind, const std::vector<float>& samples);
  void writeMetricsHeader();
  void writeMetricsRow(const UtteranceMetrics& metrics);
  void writeTranscriptRow(const UtteranceMetrics& metrics);
  std::chrono::steady_clock::time_point now() const { return seams_.now(); }

  DictationHost& host_;
  DictationSeams seams_;

  std::mutex storeMutex_;
  std::unique_ptr<core::LogStore> logStore_;
  std::unique_ptr<audio::IAudioCapture> capture_;
  std::unique_ptr<FrameScorer> vadGate_;
  std::unique_ptr<audio::SpanGate> spanGate_;
  std::unique_ptr<AudioQueue<audio::Span>> spanQueue_;
  std::unique_ptr<audio::PhraseGrouper> phraseGrouper_;
  std::unique_ptr<AudioQueue<audio::Phrase>> phraseQueue_;
  std::unique_ptr<stt::IStt> stt_;
  std::unique_ptr<injection::IInjector> injector_;
  RewriteHooks rewrite_;

  bool muted_ = false;
  bool speaking_ = false;
  std::uint32_t quietFrames_ = 0;
  std::atomic<bool> micOk_{true};
  std::atomic<bool> resetRequested_{false};
  std::atomic<bool> restartPending_{false};
  std::optional<std::chrono::steady_clock::time_point> lastRestart_;

  std::thread audioThread_;
  std::atomic<bool> audioRunning_{false};
  std::thread grouperThread_;
  std::atomic<bool> grouperRunning_{false};
  std::thread transcriberThread_;
  std::atomic<bool> transcriberRunning_{false};
  std::atomic<bool> transcriberDone_{true};
  bool liveMode_ = false;

  std::string microphone_;
  stt::EngineKind engineKind_ = stt::EngineKind::whisperCpp;
  audio::VadSettings vad_;
  audio::PhrasingSettings phrasing_;
  bool addIndex_ = false;
  std::uint64_t utteranceNumber_ = 0;
  std::time_t runStart_ = 0;

  core::Settings settings_;
  std::mutex settingsMutex_;
  std::mutex deliveryMutex_;
  TypingState typing_;
};

}  // namespace velquarin::app
