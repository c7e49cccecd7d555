/*
 * Runs dictation: it loads the settings and opens the diagnostics log, builds the speech engine
 * from the chosen engine kind, and starts or stops the audio session that feeds either the live or
 * the batch pipeline. The seams bring in the engine factories, capture, VAD loading, clock,
 * autostart and paths. createEngine and startAudio read settings_ and engineKind_, so initLogStore
 * and takeDeviceAndEngineFromSettings must run before them. Mute, a lost notification-area icon
 * and a microphone change stop and restart audio, and a live engine failing mid-session hands the
 * session's sink and its held speech to the batch pipeline. offReason_ and settingsProblem_ hold
 * what the tray shows through host_.refreshTray.
 */
#include "app/dictation.h"

#include <exception>

#include "app/dialogs/engine_form.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/settings_file.h"
#include "core/user_folders.h"

namespace velquarin::app {

namespace {

constexpr std::string_view kChannel = "velquarinApp";

// The short reason the tooltip gives for a model that did not load: `missing`
// when the file is not there, otherwise `failure`, which names what failed.
std::string modelFileReason(const std::filesystem::path& file, std::string missing, std::string failure) {
  // The error_code overload turns a file that cannot be checked into "missing" instead of
  // throwing.
  std::error_code error;
  return std::filesystem::exists(file, error) ? failure : missing;
}

TypingDeskSeams deskSeams(const DictationSeams& seams) {
  return TypingDeskSeams{seams.foregroundWindow, seams.foregroundAppName};
}

AudioSessionSeams sessionSeams(const DictationSeams& seams) {
  // The VAD model path is the same file vadOffReason checks.
  return AudioSessionSeams{seams.makeCapture, seams.loadVad, seams.clock, seams.modelsDir / kSileroModelFile};
}

}  // namespace

// deskSeams and sessionSeams read seams_, not the parameter, which has been moved from.
Dictation::Dictation(DictationHost& host, DictationSeams seams)
    : host_(host),
      seams_(std::move(seams)),
      desk_(deskSeams(seams_)),
      batch_(host_, desk_, diagnostics_, *seams_.clock),
      live_(host_, desk_, diagnostics_, *seams_.clock),
      session_(host_, sessionSeams(seams_)) {}

// Audio stops first so the pipelines' workers are joined while the members they use still exist.
Dictation::~Dictation() { stopAudio(); }

// ---------------------------------------------------------------- start-up

void Dictation::initLogStore() {
  // The same master.key in the app data folder is passed to saveSettings in writeSettingsFile.
  initLogStore(core::loadSettings(seams_.settingsPath, seams_.appDataDir / "master.key"));
}

void Dictation::initLogStore(core::Settings settings) {
  settings_ = std::move(settings);
  // The desk keeps its own copies of text output and rewrite; writeSettingsFile reads them back
  // from the desk, not from settings_.
  desk_.setTextOutput(settings_.textOutput);
  desk_.setRewriteSettings(settings_.rewrite);
  // Passed to diagnostics_.open as the start of this run.
  runStart_ = std::time(nullptr);
  diagnostics_.open(settings_.logs, runStart_);
}

bool Dictation::handleFirstRun() {
  const std::filesystem::path marker = seams_.appDataDir / ".firstRunDone";
  if (std::filesystem::exists(marker)) return false;  // an error other than absence throws
  if (seams_.setAutostart) seams_.setAutostart(true);
  // The marker is written whether or not autostart succeeded, so first-run handling happens once.
  core::writePrivateFile(marker, "1");
  core::logInfo(kChannel, "first-run: autostart enabled by default");
  return true;
}

void Dictation::setInjector(std::unique_ptr<injection::IInjector> injector) { desk_.setInjector(std::move(injector)); }

void Dictation::takeDeviceAndEngineFromSettings() {
  microphone_ = settings_.microphone;
  // An unknown engine id falls back to whisperCpp.
  engineKind_ = stt::engineKindFromId(settings_.engine).value_or(stt::EngineKind::whisperCpp);
}

bool Dictation::createEngine() {
  const stt::EngineOptions& options = settings_.engines[engineKind_];
  stt::EngineSetup setup;
  setup.options = options;
  // Any gpuMode other than 1 or 2 is passed on as 0; a stored 3, for example, becomes 0.
  setup.gpuMode = (options.gpuMode == 1 || options.gpuMode == 2) ? options.gpuMode : 0;
  // Only local engines get a model path; cloud engines leave it empty.
  if (stt::isLocalEngine(engineKind_)) setup.modelPath = seams_.modelsDir / options.model;
  const std::string engine(stt::engineId(engineKind_));
  // Cleared first so a successful init leaves no reason from an earlier failure.
  engineOffReason_.clear();
  try {
    std::unique_ptr<stt::IStt> fresh = seams_.makeEngine(engineKind_);
    // A null factory result is turned into an exception so it takes the same logging and reason
    // path.
    if (!fresh) throw std::runtime_error("this engine is not available in this build");
    fresh->init(setup);
    // stt_ is replaced only after init succeeds; on failure any previous engine stays in place.
    stt_ = std::move(fresh);
  } catch (const std::exception& e) {
    core::logError(kChannel, "engine init failed", core::logField("engine", engine),
                   core::logField("model", options.model), core::logField("msg", e.what()));
    // A model that is there but fails (a tokenizer, a band count, a forced
    // GPU) is told by the engine's own message: that is what names it.
    // A cloud engine that refuses a setting names it as its dialog does.
    const auto* refused = dynamic_cast<const stt::EngineSettingError*>(&e);
    // A local engine's reason says "model file missing" when the file is absent and otherwise
    // quotes the exception; a cloud engine gets its setting problem when it threw
    // EngineSettingError, else the generic text.
    engineOffReason_ =
        stt::isLocalEngine(engineKind_) ? modelFileReason(setup.modelPath, "model file missing", e.what())
        : refused ? engineSettingProblem(stt::describeEngine(engineKind_), refused->setting(), refused->missing())
                  : "the engine did not start";
    return false;
  }
  core::logInfo(kChannel, "engine active", core::logField("engine", engine), core::logField("model", options.model),
                core::logField("language", options.language.empty() ? std::string("auto") : options.language));
  return true;
}

void Dictation::makePipeline() {
  session_.configure(settings_.vad);
  batch_.configure(settings_.vad, settings_.phrasing);
  live_.configure(settings_.vad);
}

// ---------------------------------------------------------------- audio

bool Dictation::liveWanted() {
  // Live needs the kind to support it, the option on and an empty refusal; a refusal is logged and
  // the session runs batch.
  const stt::EngineOptions& options = settings_.engines[engineKind_];
  if (!stt::supportsLive(engineKind_) || !options.live) return false;
  const std::string refusal = stt::liveRefusal(engineKind_, options);
  if (refusal.empty()) return true;
  core::logInfo(kChannel, refusal + " \u2014 running batch", core::logField("model", options.model),
                core::logField("language", options.language.empty() ? std::string("auto") : options.language));
  return false;
}

bool Dictation::openLiveEngine() {
  const stt::EngineOptions& options = settings_.engines[engineKind_];
  const std::string engine(stt::engineId(engineKind_));
  // Without a live factory there is no live engine and the session goes batch.
  liveStt_ = seams_.makeLiveEngine ? seams_.makeLiveEngine(engineKind_) : nullptr;
  if (liveStt_) {
    // The pipeline takes results from the moment the engine is open.
    const std::uint64_t session = ++liveSession_;
    live_.begin(
        LiveRun{liveStt_.get(), engine, options.model, settings_.addIndex, [this, session](const std::string& reason) {
                  // Posted through the host so the switch to batch runs later, not inside the
                  // engine's own callback.
                  host_.post([this, session, reason] { liveUnavailable(session, reason); });
                }});
    stt::EngineSetup setup;
    setup.options = options;
    setup.endpointingMs = settings_.phrasing.liveEndpointingMs;
    try {
      liveStt_->open(setup, [this](const stt::LiveResult& result) { live_.onLiveResult(result); });
      return true;
    } catch (const std::exception& e) {
      core::logError(kChannel, "live engine init failed", core::logField("msg", e.what()));
      // On open failure the pipeline begun above is stopped and the engine dropped, and the reason
      // is kept in liveFailure_.
      liveFailure_ = e.what();
      live_.stop();
      liveStt_.reset();
    }
  }
  core::logWarn(kChannel, "live engine unavailable \u2014 this session runs batch", core::logField("engine", engine));
  return false;
}

void Dictation::liveUnavailable(std::uint64_t session, const std::string& reason) {
  // A stop, or a newer start, came first.
  if (session != liveSession_ || !liveStt_) return;
  core::logError(kChannel, "live engine init failed", core::logField("msg", reason));
  core::logWarn(kChannel, "live engine unavailable \u2014 this session runs batch",
                core::logField("engine", std::string(stt::engineId(engineKind_))));
  liveFailure_ = reason;
  // Frames go to the batch road before the live road gives up what it held,
  // so no speech falls between them.
  if (stt_) batch_.start(batchRun());
  // Without a batch engine the sink becomes null, and the held speech taken next is not passed on.
  session_.switchSink(stt_ ? &batch_ : nullptr);
  std::vector<audio::Span> held = live_.takeHeldSpeech();
  if (stt_) {
    batch_.takeSpans(std::move(held));
  } else {
    offReason_ = engineOffReason_.empty() ? "no engine" : engineOffReason_;
    core::logWarn(kChannel, "dictation disabled \u2014 see prior errors; tray stays alive for Quit");
  }
  // Closed and released only after the sink has moved, so no frame still goes to it.
  liveStt_->close();
  liveStt_.reset();
  host_.refreshTray();
}

// Built fresh from the current settings; run.engine borrows stt_, which stopAudio stops using
// before shutdownComponents resets it.
BatchRun Dictation::batchRun() {
  BatchRun run;
  run.engine = stt_.get();
  run.engineId = std::string(stt::engineId(engineKind_));
  run.model = settings_.engines[engineKind_].model;
  run.localEngine = stt::isLocalEngine(engineKind_);
  run.addIndex = settings_.addIndex;
  return run;
}

void Dictation::startAudio() {
  const bool vadLoaded = session_.loadVad();
  liveFailure_.clear();
  // Short-circuits: openLiveEngine runs only when live is wanted.
  const bool live = liveWanted() && openLiveEngine();
  const bool captureStarted = session_.startCapture(microphone_);
  // Without a batch engine a live session still runs; the batch one cannot.
  offReason_ = (!stt_ && !live)  ? (engineOffReason_.empty() ? "no engine" : engineOffReason_)
               : !vadLoaded      ? vadOffReason()
               : !captureStarted ? "the microphone did not start"
                                 : "";
  // Live takes precedence over batch when both could run.
  if (offReason_.empty() && live) {
    live_.startWorker();
    session_.startWorker(live_);
  } else if (offReason_.empty()) {
    batch_.start(batchRun());
    session_.startWorker(batch_);
  } else {
    core::logWarn(kChannel, "dictation disabled \u2014 see prior errors; tray stays alive for Quit");
  }
  host_.refreshTray();
}

std::string Dictation::vadOffReason() const {
  return modelFileReason(seams_.modelsDir / kSileroModelFile, "no VAD model", "VAD model unreadable");
}

void Dictation::stopAudio() {
  // Flags and the engines' abort and close first (no result is typed from
  // here on), then the capture and the audio worker, then the joins of the
  // pipelines' workers; the live engine goes once its worker has left it.
  batch_.requestStop();
  live_.requestStop();
  if (liveStt_) liveStt_->close();
  session_.stop();
  batch_.join();
  live_.join();
  liveStt_.reset();
  desk_.dropCorrections();
}

// ---------------------------------------------------------------- commands

void Dictation::setMuted(bool on) {
  // Repeating the current state does nothing, so no restart happens.
  if (on == muted_) return;
  muted_ = on;
  core::logInfo(kChannel, "mute", core::logField("on", core::yesNo(on)));
  if (on) {
    stopAudio();
  } else if (iconShown_) {
    startAudio();
  }
  // Any pending rewrite is cleared on both mute and unmute.
  desk_.clearPendingRewrite();
  host_.refreshTray();
  host_.showTrayState(TrayState::idle, -1);
}

void Dictation::setIconShown(bool shown) {
  // Duplicate notices are ignored so audio is not stopped or started twice.
  if (shown == iconShown_) return;
  iconShown_ = shown;
  if (!shown) {
    core::logWarn(kChannel, "notification-area host gone \u2014 audio stopped until one is back");
    stopAudio();
    return;
  }
  core::logInfo(kChannel, "notification-area host back", core::logField("audio", muted_ ? "muted" : "restarted"));
  if (!muted_) startAudio();
}

void Dictation::chooseMicrophone(const std::string& id) {
  // While muted (or without an icon) only the choice is kept: audio starts
  // on it once it may.
  const bool restart = audioWanted();
  if (restart) stopAudio();
  microphone_ = id;
  session_.requestReset();
  if (restart) startAudio();
  core::logInfo(kChannel, "microphone selected", core::logField("id", id.empty() ? std::string("(default)") : id));
  // The choice is saved even when audio was not restarted.
  writeSettingsFile();
}

void Dictation::toggleAutostart(bool on) {
  // Without an autostart seam the toggle counts as failed; the result is only logged.
  const bool ok = seams_.setAutostart ? seams_.setAutostart(on) : false;
  core::logInfo(kChannel, "autostart toggle", core::logField("enabled", core::yesNo(on)),
                core::logField("result", ok ? "ok" : "failed"));
}

void Dictation::writeSettingsFile() {
  // A copy, so settings_ is left as it was; the live values from the desk, the microphone and the
  // engine kind replace the loaded ones.
  core::Settings copy = settings_;
  copy.textOutput = desk_.textOutput();
  copy.rewrite = desk_.rewriteSettings();
  copy.microphone = microphone_;
  copy.engine = std::string(stt::engineId(engineKind_));
  // Keys the dialogs brought in are kept out of the log from here on.
  core::registerKeysAsSecrets(copy);
  std::string why;
  const bool saved = core::saveSettings(seams_.settingsPath, copy, seams_.appDataDir / "master.key", &why);
  if (!saved) {
    core::logError(kChannel, "settings not saved — the file keeps what it held",
                   core::logField("file", seams_.settingsPath.string()), core::logField("msg", why));
  }
  // The tray is refreshed only when the problem text changes: a repeated failure with the same
  // message does not refresh it, and a save after a failure clears it.
  const std::string problem = saved ? std::string() : why;
  if (problem != settingsProblem_) {
    settingsProblem_ = problem;
    host_.refreshTray();
  }
}

// ---------------------------------------------------------------- shutdown

void Dictation::shutdownComponents() {
  // Audio stops first so no worker still uses stt_ when it is reset.
  stopAudio();
  stt_.reset();
  desk_.release();
}

void Dictation::closeLogStore() {
  core::logInfo(kChannel, "exited");
  diagnostics_.close();
}

}  // namespace velquarin::app
