// The dictation machinery of the tray program, apart from the toolkit. It
// holds the settings of the run and the batch engine, wires four parts
// together and carries the menu commands that need no dialog:
//   - DiagnosticsWriter: the store, metrics and transcript rows, WAV dumps;
//   - TypingDesk: the delivery lock, what was typed, rewrites;
//   - AudioSession: the model, the capture, its recovery, the audio worker;
//   - BatchPipeline: spans to phrases to typed text;
//   - LivePipeline: audio streamed to a live engine, its results typed as they come.
// VelquarinApp owns one and gives it a host through which it reaches the GUI
// thread and the tray icon; tests give it a host of their own and scripted
// parts at the seams (capture, voice activity, engine, injector, clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/audio_session.h"
#include "app/batch_pipeline.h"
#include "app/diagnostics_writer.h"
#include "app/dictation_host.h"
#include "app/live_pipeline.h"
#include "app/typing_desk.h"
#include "core/settings.h"
#include "injection/injector.h"
#include "stt/engine_catalog.h"
#include "stt/live_stt.h"
#include "stt/stt_engine.h"

namespace velquarin::app {

inline constexpr const char* kSileroModelFile = "ggml-silero-v5.1.2.bin";

// The program's parts at each seam; tests replace some of them.
struct DictationSeams {
  std::function<std::unique_ptr<audio::IAudioCapture>()> makeCapture;
  // Loads the voice-activity model from the file; throws with a message.
  std::function<std::unique_ptr<FrameScorer>(const std::filesystem::path& modelFile)> loadVad;
  std::function<std::unique_ptr<stt::IStt>(stt::EngineKind)> makeEngine;
  // A new, unopened live engine; empty for a kind without one.
  std::function<std::unique_ptr<stt::ILiveStt>(stt::EngineKind)> makeLiveEngine;
  std::function<injection::WindowId()> foregroundWindow;
  std::function<std::string()> foregroundAppName;
  std::function<bool(bool on)> setAutostart;
  // The clock that drives the watchdogs, the restart limit, the grouper's
  // flush and the live deadlines; outlives the dictation.
  core::Clock* clock = &core::steadyClock();
  std::filesystem::path appDataDir;
  std::filesystem::path modelsDir;
  std::filesystem::path settingsPath;

  // The real ones: PulseAudio capture, Silero, the engine factory, X11.
  static DictationSeams system();
};

// The program's keystroke injector (XTest).
std::unique_ptr<injection::IInjector> makeSystemInjector();
// What tells the typing desk of the user's own presses (XRecord).
std::shared_ptr<const injection::IUserInputMonitor> makeSystemUserInputMonitor();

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
  // Microphone and engine kind from the settings.
  void takeDeviceAndEngineFromSettings();
  bool createEngine();
  // Gates and queues, configured from copies of the settings.
  void makePipeline();

  // --- audio (GUI thread) ---
  void startAudio();
  void stopAudio();
  // Any thread: at most one restart waits on the GUI thread.
  void requestCaptureRestart(const std::string& reason) { session_.requestCaptureRestart(reason); }

  // --- commands (GUI thread) ---
  void setMuted(bool on);
  // Whether a notification-area host shows the icon. Audio runs only while
  // it does and the user has not muted: a host that goes away stops audio,
  // one that comes back starts it again.
  void setIconShown(bool shown);
  void chooseMicrophone(const std::string& id);
  void toggleAutostart(bool on);
  void writeSettingsFile();

  // --- dialog commands (GUI thread): each shows its dialog through the
  // runner and applies what the user confirmed ---
  using EngineDialogRunner = std::function<bool(stt::EngineKind, stt::EngineOptions&)>;
  using TextOutputDialogRunner = std::function<bool(core::TextOutputSettings&, core::RewriteSettings&)>;
  using LogsDialogRunner =
      std::function<bool(core::LogSettings&, const std::filesystem::path& currentRoot, const std::string& stamp)>;
  // After OK the engine is made anew (the previous one again when it fails)
  // and audio restarts on it.
  void chooseEngine(stt::EngineKind kind, const EngineDialogRunner& runDialog);
  // After OK the next typed text follows the new shaping; `rewriteChanged`
  // hands the new rewrite settings to the rewriter.
  void editTextOutput(const TextOutputDialogRunner& runDialog,
                      const std::function<void(const core::RewriteSettings&)>& rewriteChanged);
  // After OK the metrics, transcripts and WAV dumps follow the new folder and
  // keep-fors at once; the log file keeps its place until the next start.
  void editLogs(const LogsDialogRunner& runDialog);

  // --- shutdown (GUI thread) ---
  // stopAudio and every component but the store, in the program's order.
  void shutdownComponents();
  // LOG "exited" and the store goes.
  void closeLogStore();

  // --- the parts, for the rewriter link and further pipelines ---
  TypingDesk& typingDesk() { return desk_; }
  DiagnosticsWriter& diagnostics() { return diagnostics_; }

  // --- state the tray shows ---
  bool muted() const { return muted_; }
  bool iconShown() const { return iconShown_; }
  bool micOk() const { return session_.micOk(); }
  stt::EngineKind engineKind() const { return engineKind_; }
  const std::string& microphone() const { return microphone_; }
  const core::Settings& settings() const { return settings_; }
  bool hasEngine() const { return stt_ != nullptr; }
  bool audioWorkerRunning() const { return session_.workerRunning(); }
  // Why the last start left dictation off ("model file missing", "no VAD
  // model"); empty when it runs.
  const std::string& offReason() const { return offReason_; }
  // Why the last settings write failed, for the tooltip; empty once one succeeds.
  const std::string& settingsProblem() const { return settingsProblem_; }
  // Why the live engine this start wanted did not open (the session runs
  // batch); empty otherwise.
  const std::string& liveFailure() const { return liveFailure_; }

 private:
  // Not muted and the icon shows: what every command that restarts audio asks.
  bool audioWanted() const { return !muted_ && iconShown_; }
  bool liveWanted();
  // Makes and opens the live engine; false (the session runs batch) when it
  // cannot. Its connection is made meanwhile, off this thread.
  bool openLiveEngine();
  // The live engine of start `session` could not connect: this session runs
  // batch, with the speech held for the engine.
  void liveUnavailable(std::uint64_t session, const std::string& reason);
  BatchRun batchRun();
  std::string vadOffReason() const;

  DictationHost& host_;
  DictationSeams seams_;

  // Declared in the order they depend on each other: the pipeline writes
  // through the desk and the writer, the session feeds the pipeline.
  DiagnosticsWriter diagnostics_;
  TypingDesk desk_;
  std::unique_ptr<stt::IStt> stt_;
  BatchPipeline batch_;
  std::unique_ptr<stt::ILiveStt> liveStt_;  // open while a live session runs
  std::uint64_t liveSession_ = 0;           // counts the live engines opened
  LivePipeline live_;
  AudioSession session_;

  bool muted_ = false;
  bool iconShown_ = true;
  std::string microphone_;
  stt::EngineKind engineKind_ = stt::EngineKind::whisperCpp;
  std::time_t runStart_ = 0;
  std::string engineOffReason_;  // why the last createEngine failed
  std::string offReason_;
  std::string settingsProblem_;
  std::string liveFailure_;
  core::Settings settings_;
};

}  // namespace velquarin::app
