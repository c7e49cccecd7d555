#include "app/dictation.h"

#include <cmath>
#include <ctime>
#include <exception>

#include "core/codecs.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/settings_file.h"
#include "core/user_folders.h"
#include "injection/text_shaping.h"

namespace velquarin::app {

namespace {

constexpr std::string_view kChannel = "velquarinApp";
constexpr auto kRestartSpacing = std::chrono::seconds(30);
constexpr auto kNoFramesLimit = std::chrono::seconds(10);
constexpr auto kSilenceLimit = std::chrono::seconds(15);
constexpr auto kAskSpacing = std::chrono::seconds(30);
constexpr int kFrameWaitMs = 200;
constexpr int kSpanWaitMs = 100;
constexpr int kPhraseWaitMs = 200;

const char* yesNo(bool on) { return on ? "yes" : "no"; }

std::int64_t wholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

template <class Item>
std::optional<Item> consumerStep(AudioQueue<Item>& queue, std::string_view overflowMessage, int waitMs) {
  const std::int64_t dropped = queue.takeDroppedMs();
  if (dropped > 0) core::logWarn(kChannel, overflowMessage, core::logField("ms", dropped));
  return queue.pop(waitMs);
}

}  // namespace

Dictation::Dictation(DictationHost& host, DictationSeams seams) : host_(host), seams_(std::move(seams)) {
  if (!seams_.now) seams_.now = [] { return std::chrono::steady_clock::now(); };
}

Dictation::~Dictation() {
  stopAudio();
  rewrite_ = {};
  injector_.reset();
  stt_.reset();
  phraseQueue_.reset();
  phraseGrouper_.reset();
  spanQueue_.reset();
  spanGate_.reset();
  vadGate_.reset();
  capture_.reset();
  std::lock_guard lock(storeMutex_);
  logStore_.reset();
}

// ---------------------------------------------------------------- start-up

void Dictation::initLogStore() {
  initLogStore(core::loadSettings(seams_.settingsPath, seams_.appDataDir / "master.key"));
}

void Dictation::initLogStore(core::Settings settings) {
  settings_ = std::move(settings);
  runStart_ = std::time(nullptr);
  const std::filesystem::path root = core::logRoot(settings_.logs.folder);
  core::sweepOldLogs(root, settings_.logs, runStart_);
  {
    std::lock_guard lock(storeMutex_);
    logStore_ = std::make_unique<core::LogStore>(settings_.logs, runStart_);
    if (logStore_->isEnabled(core::LogKind::Diagnostics)) {
      core::setLogFile(logStore_->runFilePath(core::LogKind::Diagnostics));
    } else {
      core::setLogFile({});
    }
  }
  writeMetricsHeader();
}

bool Dictation::handleFirstRun() {
  const std::filesystem::path marker = seams_.appDataDir / ".firstRunDone";
  if (std::filesystem::exists(marker)) return false;  // an error other than absence throws
  if (seams_.setAutostart) seams_.setAutostart(true);
  core::writePrivateFile(marker, "1");
  core::logInfo(kChannel, "first-run: autostart enabled by default");
  return true;
}

void Dictation::setInjector(std::unique_ptr<injection::IInjector> injector) { injector_ = std::move(injector); }

void Dictation::setRewriteHooks(RewriteHooks hooks) { rewrite_ = std::move(hooks); }

core::RewriteSettings Dictation::rewriteSnapshot() {
  std::lock_guard lock(settingsMutex_);
  return settings_.rewrite;
}

void Dictation::takeDeviceAndEngineFromSettings() {
  microphone_ = settings_.microphone;
  engineKind_ = stt::engineKindFromId(settings_.engine).value_or(stt::EngineKind::whisperCpp);
}

bool Dictation::createEngine() {
  const stt::EngineOptions& options = settings_.engines[engineKind_];
  stt::EngineSetup setup;
  setup.options = options;
  setup.gpuMode = (options.gpuMode == 1 || options.gpuMode == 2) ? options.gpuMode : 0;
  if (stt::isLocalEngine(engineKind_)) setup.modelPath = seams_.modelsDir / options.model;
  const std::string engine(stt::engineId(engineKind_));
  try {
    std::unique_ptr<stt::IStt> fresh = seams_.makeEngine(engineKind_);
    if (!fresh) throw std::runtime_error("this engine is not available in this build");
    fresh->init(setup);
    stt_ = std::move(fresh);
  } catch (const std::exception& e) {
    core::logError(kChannel, "engine init failed", core::logField("engine", engine),
                   core::logField("model", options.model), core::logField("msg", e.what()));
    return false;
  }
  core::logInfo(kChannel, "engine active", core::logField("engine", engine), core::logField("model", options.model),
                core::logField("language", options.language.empty() ? std::string("auto") : options.language));
  return true;
}

void Dictation::makePipeline() {
  vad_ = settings_.vad;
  phrasing_ = settings_.phrasing;
  addIndex_ = settings_.addIndex;
  spanGate_ = std::make_unique<audio::SpanGate>();
  spanGate_->configure(vad_);
  spanQueue_ = std::make_unique<AudioQueue<audio::Span>>(kAudioQueueCapMs);
  phraseGrouper_ = std::make_unique<audio::PhraseGrouper>();
  phraseGrouper_->configure(phrasing_);
  phraseQueue_ = std::make_unique<AudioQueue<audio::Phrase>>(kAudioQueueCapMs);
}

// ---------------------------------------------------------------- audio

bool Dictation::liveWanted() {
  // No live engine is part of this build: a live switch that is on gets the
  // fallback warning in startAudio.
  const stt::EngineKind k = engineKind_;
  const bool supportsLive = k == stt::EngineKind::openAi || k == stt::EngineKind::deepgram ||
                            k == stt::EngineKind::assemblyAi || k == stt::EngineKind::speechmatics;
  return supportsLive && settings_.engines[k].live;
}

void Dictation::startAudio() {
  liveMode_ = liveWanted();
  speaking_ = false;
  quietFrames_ = 0;

  vadGate_.reset();
  try {
    vadGate_ = seams_.loadVad(seams_.modelsDir / kSileroModelFile);
  } catch (const std::exception& e) {
    core::logError(kChannel, "VAD init failed", core::logField("msg", e.what()));
    vadGate_.reset();
  }
  utteranceNumber_ = 0;

  if (liveMode_) {
    core::logWarn(kChannel, "live engine unavailable \u2014 this session runs batch",
                  core::logField("engine", std::string(stt::engineId(engineKind_))));
    liveMode_ = false;
  }
  spanGate_->configure(vad_);
  spanQueue_->clear();
  phraseGrouper_->configure(phrasing_);
  phraseQueue_->clear();

  bool captureStarted = false;
  openCapture();
  try {
    capture_->start(microphone_);
    captureStarted = true;
  } catch (const std::exception& e) {
    core::logError(kChannel, "capture start failed", core::logField("msg", e.what()));
  }

  if (captureStarted && vadGate_ && stt_) {
    transcriberDone_ = false;
    transcriberRunning_ = true;
    transcriberThread_ = std::thread([this] { phraseWorker(); });
    grouperRunning_ = true;
    grouperThread_ = std::thread([this] { grouperWorker(); });
    audioRunning_ = true;
    audioThread_ = std::thread([this] { audioWorker(); });
  } else {
    core::logWarn(kChannel, "dictation disabled \u2014 see prior errors; tray stays alive for Quit");
  }
}

void Dictation::stopAudio() {
  audioRunning_ = false;
  grouperRunning_ = false;
  transcriberRunning_ = false;
  if (spanQueue_) spanQueue_->wakeAll();
  if (phraseQueue_) phraseQueue_->wakeAll();
  if (capture_) capture_->stop();
  if (transcriberThread_.joinable()) {
    // Each transcription clears the abort request when it begins, so one
    // abort sent just before a call starts would be lost; repeat it until
    // the transcriber has left.
    while (!transcriberDone_.load()) {
      if (stt_) stt_->abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    transcriberThread_.join();
  }
  if (grouperThread_.joinable()) grouperThread_.join();
  if (audioThread_.joinable()) audioThread_.join();
  vadGate_.reset();
  capture_.reset();
  if (phraseGrouper_) phraseGrouper_->reset();
  if (spanQueue_) spanQueue_->clear();
  if (phraseQueue_) phraseQueue_->clear();
}

void Dictation::openCapture() {
  capture_.reset();
  capture_ = seams_.makeCapture();
  capture_->setStatusCallback([this](audio::CaptureStatus status) { onCaptureStatus(status); });
  capture_->setHardReconnectCallback(
      [this] { requestCaptureRestart("the capture supervisor gave up on the device"); });
}

void Dictation::onCaptureStatus(audio::CaptureStatus status) {
  micOk_ = status == audio::CaptureStatus::connected;
  if (status == audio::CaptureStatus::unavailable) resetRequested_ = true;
  host_.post([&host = host_] { host.refreshTray(); });
}

void Dictation::requestCaptureRestart(const std::string& reason) {
  if (restartPending_.exchange(true)) return;
  host_.post([this, reason] { handleRestartRequest(reason); });
}

void Dictation::handleRestartRequest(const std::string& reason) {
  restartPending_ = false;
  if (!capture_ || !audioRunning_) return;
  const auto t = now();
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

void Dictation::restartCapture() {
  if (!capture_ || !audioRunning_) return;
  audioRunning_ = false;
  capture_->stop();
  if (audioThread_.joinable()) audioThread_.join();
  openCapture();
  try {
    capture_->start(microphone_);
  } catch (const std::exception& e) {
    core::logError(kChannel, "capture restart failed", core::logField("msg", e.what()));
    return;
  }
  resetRequested_ = true;
  audioRunning_ = true;
  audioThread_ = std::thread([this] { audioWorker(); });
}

// ---------------------------------------------------------------- workers

void Dictation::audioWorker() {
  try {
    auto lastFrame = now();
    auto lastNonZero = lastFrame;
    std::optional<std::chrono::steady_clock::time_point> lastAsk;
    const auto askedLongAgo = [&](std::chrono::steady_clock::time_point t) {
      return !lastAsk || t - *lastAsk > kAskSpacing;
    };
    const std::uint32_t quietLimit = static_cast<std::uint32_t>(std::max(1, vad_.silenceMs / 32));

    while (audioRunning_) {
      if (resetRequested_.exchange(false)) {
        vadGate_->reset();
        spanGate_->reset();
      }
      audio::AudioFrame frame = capture_->popFrame(kFrameWaitMs);
      const auto t = now();
      if (frame.count == 0 || !frame.samples) {
        if (capture_->isRunning() && t - lastFrame > kNoFramesLimit && askedLongAgo(t)) {
          const std::string reason = "no audio frames \u2014 asking for a fresh capture device";
          core::logWarn(kChannel, reason, core::logField("silentSec", wholeSeconds(t - lastFrame)));
          requestCaptureRestart(reason);
          lastFrame = lastNonZero = t;
          lastAsk = t;
        }
        continue;
      }
      lastFrame = t;
      const float* samples = frame.samples.get();
      bool nonZero = false;
      for (std::size_t i = 0; i < frame.count; ++i) {
        if (!(samples[i] == 0.0f)) {
          nonZero = true;
          break;
        }
      }
      if (nonZero) {
        lastNonZero = t;
      } else if (capture_->isRunning() && t - lastNonZero > kSilenceLimit && askedLongAgo(t)) {
        const std::string reason = "frames are all silence \u2014 asking for a fresh capture device";
        core::logWarn(kChannel, reason, core::logField("silentSec", wholeSeconds(t - lastNonZero)));
        requestCaptureRestart(reason);
        lastNonZero = t;
        lastAsk = t;
        continue;
      }

      const float probability = vadGate_->speechProbability(samples, frame.count);
      if (probability >= vad_.speechThreshold) {
        quietFrames_ = 0;
        if (!speaking_) {
          speaking_ = true;
          core::logInfo(kChannel, "icon: speech");
          noteHearing();
        }
      } else if (speaking_) {
        if (++quietFrames_ >= quietLimit) {
          speaking_ = false;
          core::logInfo(kChannel, "icon: processing");
          noteProcessing();
        }
      }
      if (std::optional<audio::Span> span = spanGate_->push(samples, frame.count, probability)) {
        spanQueue_->push(std::move(*span));
      }
    }
  } catch (const std::exception& e) {
    core::logError(kChannel, "audio worker stopped", core::logField("msg", e.what()));
  } catch (...) {
    core::logError(kChannel, "audio worker stopped on a non-standard exception");
  }
}

void Dictation::grouperWorker() {
  try {
    auto lastSpan = now();
    while (grouperRunning_) {
      std::optional<audio::Span> span =
          consumerStep(*spanQueue_, "span queue overflow \u2014 oldest audio dropped", kSpanWaitMs);
      if (span) {
        lastSpan = now();
        dumpWav(core::LogKind::Words, span->samples);
        if (std::optional<audio::Phrase> phrase = phraseGrouper_->push(std::move(*span))) {
          pushPhrase(std::move(*phrase));
        }
      } else if (phraseGrouper_->hasPending()) {
        const auto sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(now() - lastSpan).count();
        if (sinceMs >= phrasing_.cutSilenceMs) {
          if (std::optional<audio::Phrase> phrase = phraseGrouper_->flush()) pushPhrase(std::move(*phrase));
        }
      }
    }
  } catch (const std::exception& e) {
    core::logError(kChannel, "grouper worker stopped", core::logField("msg", e.what()));
  } catch (...) {
    core::logError(kChannel, "grouper worker stopped on a non-standard exception");
  }
}

void Dictation::pushPhrase(audio::Phrase phrase) {
  dumpWav(core::LogKind::Phrases, phrase.samples);
  phraseQueue_->push(std::move(phrase));
}

void Dictation::phraseWorker() {
  try {
    while (transcriberRunning_) {
      std::optional<audio::Phrase> phrase =
          consumerStep(*phraseQueue_, "phrase queue overflow \u2014 oldest audio dropped", kPhraseWaitMs);
      if (!phrase) continue;
      try {
        transcribePhrase(std::move(*phrase));
      } catch (const std::exception& e) {
        core::logError(kChannel, "utterance failed", core::logField("msg", e.what()));
      } catch (...) {
        core::logError(kChannel, "utterance failed with a non-standard exception");
      }
    }
  } catch (const std::exception& e) {
    core::logError(kChannel, "transcriber worker stopped", core::logField("msg", e.what()));
  } catch (...) {
    core::logError(kChannel, "transcriber worker stopped on a non-standard exception");
  }
  transcriberDone_ = true;
}

void Dictation::transcribePhrase(audio::Phrase phrase) {
  if (!stt_) return;
  const std::vector<float>& samples = phrase.samples;
  const std::size_t n = samples.size();
  double peak = 0;
  double sumSquares = 0;
  for (float s : samples) {
    const double v = s;
    peak = std::max(peak, std::fabs(v));
    sumSquares += v * v;
  }
  const double rms = n > 0 ? std::sqrt(sumSquares / static_cast<double>(n)) : 0.0;

  UtteranceMetrics metrics;
  metrics.peakDbfs = toDbfs(peak);
  metrics.rmsDbfs = toDbfs(rms);
  metrics.audioMs = static_cast<std::int64_t>(n) * 1000 / 16000;
  metrics.leadSilenceMs = phrase.leadSilenceMs;
  metrics.spans = phrase.spans;
  metrics.engine = std::string(stt::engineId(engineKind_));
  metrics.model = settings_.engines[engineKind_].model;
  core::logInfo(kChannel, "utterance level", core::logField("peakDbfs", metrics.peakDbfs),
                core::logField("rmsDbfs", metrics.rmsDbfs), core::logField("ms", metrics.audioMs),
                core::logField("leadSilenceMs", metrics.leadSilenceMs));

  const auto started = std::chrono::steady_clock::now();
  const stt::SttResult result = stt_->transcribe(samples.data(), n);
  metrics.engineMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count() /
      1000000;
  metrics.language = result.language;
  metrics.avgLogProb = result.logProb;

  if (result.text.empty()) {
    core::logInfo(kChannel, "utterance dropped (empty text)");
    metrics.outcome = "empty";
    writeMetricsRow(metrics);
    return;
  }
  const std::string raw = injection::collapseWhitespace(result.text);
  metrics.raw = raw;
  core::logInfo(kChannel, "transcript", core::logField("chars", raw.size()),
                core::logField("logProb", static_cast<double>(result.logProb)));
  if (result.logProb < -1.0f) {
    core::logInfo(kChannel, "utterance dropped (low confidence)",
                  core::logField("logProb", static_cast<double>(result.logProb)));
    metrics.outcome = "low confidence";
    writeMetricsRow(metrics);
    writeTranscriptRow(metrics);
    return;
  }

  const core::TextOutputSettings shaping = textOutputSnapshot();
  std::string text = injection::removeTypedChars(raw, shaping.typedRemove);
  text = injection::collapseWhitespace(text);
  text = injection::applyTypedCase(text, injection::parseTypedCase(shaping.typedCase));

  {
    std::lock_guard lock(deliveryMutex_);
    // A stop may have come while the engine ran: what it returns now would
    // land in whatever window has the focus by then.
    if (!transcriberRunning_) {
      core::logInfo(kChannel, "utterance dropped (audio stopped)", core::logField("chars", raw.size()));
      return;
    }
    if (addIndex_) text = "(" + std::to_string(++utteranceNumber_) + ") " + text;
    noteResult(stt::isLocalEngine(engineKind_) ? -1.0 : result.confidence);
    if (injector_) injector_->typeText(shaping.typedPrefix + text + shaping.typedSuffix);
    ++typing_.typedCounter;
    updateTypingContext(typing_, text, seams_.foregroundWindow ? seams_.foregroundWindow() : WindowHandle{});
    submitRewrite(text, result.language);
  }
  metrics.typed = text;
  metrics.outcome = "typed";
  writeMetricsRow(metrics);
  writeTranscriptRow(metrics);
}

// ---------------------------------------------------------------- rewrite

void Dictation::submitRewrite(const std::string& text, const std::string& language) {
  if (!rewrite_.submit) return;
  RewriteOffer request;
  request.text = text;
  request.language = language;
  request.priorContext = priorContextFor(typing_, text);
  {
    std::lock_guard lock(settingsMutex_);
    if (settings_.rewrite.sendAppName && seams_.foregroundAppName) request.appName = seams_.foregroundAppName();
  }
  request.window = typing_.lastWindow;
  request.sequence = typing_.typedCounter;
  rewrite_.submit(std::move(request));
}

bool Dictation::applyRewrite(std::uint64_t sequence, std::size_t /*typedUnits*/, const std::string& reply) {
  std::lock_guard lock(deliveryMutex_);
  if (sequence != typing_.typedCounter || !injector_) return false;
  const core::TextOutputSettings shaping = textOutputSnapshot();
  std::string corrected = injection::removeTypedChars(reply, shaping.typedRemove);
  corrected = injection::collapseWhitespace(corrected);
  corrected = injection::applyTypedCase(corrected, injection::parseTypedCase(shaping.typedCase));
  if (corrected.empty() || corrected == typing_.lastTyped) return false;
  // Counted from the text actually typed, in the injector's unit (one
  // BackSpace per character on X11); the sequence test above makes
  // lastTyped the request's text.
  injector_->deleteBefore(eraseCount(typing_.lastTyped) + eraseCount(shaping.typedSuffix));
  injector_->typeText(corrected + shaping.typedSuffix);
  replaceLastTyped(typing_, corrected);
  ++typing_.typedCounter;
  return true;
}

TypingState Dictation::typingStateSnapshot() {
  std::lock_guard lock(deliveryMutex_);
  return typing_;
}

// ---------------------------------------------------------------- rows

void Dictation::dumpWav(core::LogKind kind, const std::vector<float>& samples) {
  std::lock_guard lock(storeMutex_);
  if (!logStore_ || !logStore_->isEnabled(kind)) return;
  logStore_->writeNumbered(kind, core::floatToWav(samples.data(), samples.size()), std::time(nullptr));
}

void Dictation::writeMetricsHeader() {
  std::lock_guard lock(storeMutex_);
  if (!logStore_ || !logStore_->isEnabled(core::LogKind::Metrics)) return;
  std::error_code error;
  if (std::filesystem::exists(logStore_->runFilePath(core::LogKind::Metrics), error)) return;
  logStore_->appendLine(core::LogKind::Metrics, kMetricsHeader);
}

void Dictation::writeMetricsRow(const UtteranceMetrics& metrics) {
  std::lock_guard lock(storeMutex_);
  if (!logStore_ || !logStore_->isEnabled(core::LogKind::Metrics)) return;
  logStore_->appendLine(core::LogKind::Metrics, formatMetricsRow(metrics, core::isoTimestampUtc()));
}

void Dictation::writeTranscriptRow(const UtteranceMetrics& metrics) {
  std::lock_guard lock(storeMutex_);
  if (!logStore_ || !logStore_->isEnabled(core::LogKind::Transcripts)) return;
  logStore_->appendLine(core::LogKind::Transcripts, formatTranscriptLine(metrics, core::isoTimestampUtc()));
}

// ---------------------------------------------------------------- commands

void Dictation::setMuted(bool on) {
  if (on == muted_) return;
  muted_ = on;
  core::logInfo(kChannel, "mute", core::logField("on", yesNo(on)));
  if (on) {
    stopAudio();
  } else {
    startAudio();
  }
  if (rewrite_.clear) rewrite_.clear();
  host_.refreshTray();
  host_.showTrayState(TrayState::idle, -1);
}

void Dictation::chooseMicrophone(const std::string& id) {
  // While muted only the choice is kept: unmuting starts audio on it.
  if (!muted_) stopAudio();
  microphone_ = id;
  resetRequested_ = true;
  if (!muted_) startAudio();
  core::logInfo(kChannel, "microphone selected", core::logField("id", id.empty() ? std::string("(default)") : id));
  writeSettingsFile();
}

void Dictation::toggleAutostart(bool on) {
  const bool ok = seams_.setAutostart ? seams_.setAutostart(on) : false;
  core::logInfo(kChannel, "autostart toggle", core::logField("enabled", yesNo(on)),
                core::logField("result", ok ? "ok" : "failed"));
}

void Dictation::writeSettingsFile() {
  core::Settings copy;
  {
    std::lock_guard lock(settingsMutex_);
    copy = settings_;
  }
  copy.microphone = microphone_;
  copy.engine = std::string(stt::engineId(engineKind_));
  core::saveSettings(seams_.settingsPath, copy, seams_.appDataDir / "master.key");
}

core::TextOutputSettings Dictation::textOutputSnapshot() {
  std::lock_guard lock(settingsMutex_);
  return settings_.textOutput;
}

// ---------------------------------------------------------------- shutdown

void Dictation::shutdownComponents() {
  stopAudio();
  capture_.reset();
  vadGate_.reset();
  phraseQueue_.reset();
  phraseGrouper_.reset();
  spanQueue_.reset();
  spanGate_.reset();
  stt_.reset();
  rewrite_ = {};
  injector_.reset();
}

void Dictation::closeLogStore() {
  core::logInfo(kChannel, "exited");
  std::lock_guard lock(storeMutex_);
  logStore_.reset();
}

// ---------------------------------------------------------------- posted

void Dictation::noteHearing() {
  host_.post([&host = host_] { host.showTrayState(TrayState::hearing, -1); });
}

void Dictation::noteProcessing() {
  host_.post([&host = host_] { host.showTrayState(TrayState::processing, -1); });
}

void Dictation::noteResult(double confidence) {
  core::logInfo(kChannel, "icon: result", core::logField("confidence", confidence));
  host_.post([&host = host_, confidence] { host.showTrayState(TrayState::result, confidence); });
}

}  // namespace velquarin::app
