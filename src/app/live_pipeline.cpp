#include "app/live_pipeline.h"

#include <ctime>
#include <exception>

#include "app/utterance_metrics.h"
#include "core/log.h"
#include "core/sample_rate.h"
#include "core/text.h"

namespace velquarin::app {

namespace {

constexpr std::string_view kChannel = "velquarinApp";
constexpr int kLiveWaitMs = 100;

// The live result line comes with every result a provider sends: its
// switches take one letter.
const char* yOrN(bool on) { return on ? "y" : "n"; }

}  // namespace

// ---------------------------------------------------------------- pipeline

LivePipeline::LivePipeline(DictationHost& host, TypingDesk& desk, DiagnosticsWriter& diagnostics,
                           std::function<std::chrono::steady_clock::time_point()> now)
    : host_(host), desk_(desk), diagnostics_(diagnostics), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

LivePipeline::~LivePipeline() { stop(); }

void LivePipeline::configure(const audio::VadSettings& vad) {
  vad_ = vad;
  gate_.configure(vad_);
}

void LivePipeline::begin(LiveRun run) {
  run_ = std::move(run);
  gate_.configure(vad_);
  queue_.clear();
  {
    auto delivery = desk_.beginDelivery();
    merger_ = audio::LiveResultMerger();
    utteranceNumber_ = 0;
    clearUtterance();
    accepting_ = true;
    std::lock_guard lock(audioMutex_);
    audio_.reset();
  }
  spanAudio_.clear();
}

void LivePipeline::startWorker() {
  running_ = true;
  worker_ = std::thread([this, started = now()] { liveWorker(started); });
}

void LivePipeline::requestStop() {
  running_ = false;
  {
    auto delivery = desk_.beginDelivery();
    accepting_ = false;
  }
  queue_.wakeAll();
}

void LivePipeline::join() {
  if (worker_.joinable()) worker_.join();
  run_.engine = nullptr;  // the engine goes before the next start
  gate_.reset();
  queue_.clear();
}

void LivePipeline::takeFrame(const float* samples, std::size_t count, float probability) {
  audio::LiveChunk chunk = gate_.push(samples, count, probability);
  if (!chunk.samples.empty() || chunk.spanEnd) queue_.push(std::move(chunk));
}

void LivePipeline::resetGate() { gate_.reset(); }

void LivePipeline::liveWorker(std::chrono::steady_clock::time_point started) {
  try {
    auto lastSend = started;
    std::chrono::steady_clock::time_point deadline;
    bool deadlineArmed = false;
    std::int64_t spanSeq = 0;
    bool linked = false;
    bool reported = false;
    while (running_) {
      if (!linked) {
        linked = linkUp(reported);
        if (!linked) {
          std::this_thread::sleep_for(kLinkLook);
          continue;
        }
      }
      if (deadlineArmed && now() >= deadline) {
        deadlineArmed = false;
        auto delivery = desk_.beginDelivery();
        if (accepting_) deliverLive(delivery, merger_.takeIfCurrent(spanSeq), {});
      }
      std::optional<audio::LiveChunk> chunk =
          popReportingDrops(queue_, "live queue overflow \u2014 oldest audio dropped", kLiveWaitMs);
      if (!chunk) {
        if (run_.engine && now() - lastSend > kKeepAliveAfter) {
          run_.engine->keepAlive();
          lastSend = now();
        }
        continue;
      }
      lastSend = now();
      takeChunk(std::move(*chunk), deadline, deadlineArmed, spanSeq);
    }
  } catch (const std::exception& e) {
    core::logError(kChannel, "live worker stopped", core::logField("msg", e.what()));
  } catch (...) {
    core::logError(kChannel, "live worker stopped on a non-standard exception");
  }
}

bool LivePipeline::linkUp(bool& reported) {
  const stt::LiveLink link = run_.engine ? run_.engine->link() : stt::LiveLink{};
  if (link.state == stt::LiveLinkState::failed && !reported) {
    reported = true;
    if (run_.unavailable) run_.unavailable(link.error);
  }
  return link.state == stt::LiveLinkState::up;
}

std::vector<audio::Span> LivePipeline::takeHeldSpeech() {
  requestStop();
  if (worker_.joinable()) worker_.join();
  std::vector<audio::Span> spans;
  bool open = false;
  while (auto chunk = popReportingDrops(queue_, "live queue overflow \u2014 oldest audio dropped", 0)) {
    if (chunk->spanStart || !open) {
      spans.push_back(audio::Span{chunk->leadSilenceMs, {}});
      open = true;
    }
    auto& samples = spans.back().samples;
    samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
    if (chunk->spanEnd) open = false;
  }
  std::erase_if(spans, [](const audio::Span& span) { return span.samples.empty(); });
  run_.engine = nullptr;
  return spans;
}

void LivePipeline::takeChunk(audio::LiveChunk chunk, std::chrono::steady_clock::time_point& deadline,
                             bool& deadlineArmed, std::int64_t& spanSeq) {
  if (chunk.spanStart) {
    std::lock_guard lock(audioMutex_);
    audio_.spanStarted(chunk.leadSilenceMs);
    spanAudio_.clear();
  }
  if (!chunk.samples.empty()) {
    {
      std::lock_guard lock(audioMutex_);
      audio_.addSamples(chunk.samples.data(), chunk.samples.size());
    }
    spanAudio_.insert(spanAudio_.end(), chunk.samples.begin(), chunk.samples.end());
    if (run_.engine) run_.engine->sendAudio(chunk.samples.data(), chunk.samples.size());
  }
  if (!chunk.spanEnd) return;
  const auto closed = now();
  {
    auto delivery = desk_.beginDelivery();
    spanSeq = merger_.noteSpanClosed();
    std::lock_guard lock(audioMutex_);
    audio_.spanClosed(closed);
  }
  if (run_.engine) run_.engine->finalize();
  core::logInfo(kChannel, "live span closed",
                core::logField("ms", static_cast<std::int64_t>(spanAudio_.size()) * 1000 / core::kSampleRate));
  if (!spanAudio_.empty()) {
    const std::time_t when = std::time(nullptr);
    diagnostics_.dumpWav(core::LogKind::Words, spanAudio_, when);
    diagnostics_.dumpWav(core::LogKind::Phrases, spanAudio_, when);
  }
  deadline = closed + kFinalDeadline;
  deadlineArmed = true;
  spanAudio_.clear();
}

void LivePipeline::onLiveResult(const stt::LiveResult& result) {
  auto delivery = desk_.beginDelivery();
  core::logInfo(kChannel, "live result", core::logField("final", yOrN(result.final)),
                core::logField("speechFinal", yOrN(result.speechFinal)),
                core::logField("fromFinalize", yOrN(result.fromFinalize)), core::logField("startMs", result.startMs),
                core::logField("endMs", result.endMs), core::logField("chars", result.text.size()));
  // A result that comes while dictation stops would land in whatever window
  // has the focus by then.
  if (!accepting_) {
    core::logInfo(kChannel, "live result dropped (audio stopped)", core::logField("chars", result.text.size()));
    return;
  }
  const audio::LiveMerge merge = merger_.merge(result);
  if (merge.duplicate) core::logInfo(kChannel, "live repeat dropped", core::logField("chars", result.text.size()));
  deliverLive(delivery, merge, result.language);
}

void LivePipeline::deliverLive(TypingDesk::Delivery& delivery, const audio::LiveMerge& merge,
                               const std::string& language) {
  if (merge.hasPiece) {
    std::string text = delivery.shape(merge.piece);
    std::string lead;  // typed before the piece, not part of what a correction replaces
    std::string body;  // the piece as typed after the utterance's earlier pieces
    if (merge.firstPiece) {
      if (run_.addIndex) {
        if (liveNumber_ == 0) liveNumber_ = ++utteranceNumber_;
        text = "(" + std::to_string(liveNumber_) + ") " + text;
      }
      lead = delivery.shaping().typedPrefix;
      body = text;
    } else {
      body = " " + text;
    }
    const std::size_t sent = delivery.type(lead + body);
    liveSent_ += sent;
    liveRequested_ += core::codePointCount(lead) + core::codePointCount(body);
    ++pieces_;
    liveMeant_ += body;
    liveTyped_ += leadingCharacters(body, charactersPast(sent, lead));
    if (!language.empty()) language_ = language;
  }
  if (merge.utteranceDone) finishLiveDelivery(delivery, merge);
}

void LivePipeline::finishLiveDelivery(TypingDesk::Delivery& delivery, const audio::LiveMerge& merge) {
  noteResult(host_, -1.0);
  std::string outcome = "empty";
  if (merge.utteranceHasText) {
    // A suffix alone would end text the window never got.
    if (liveSent_ > 0) {
      const std::string& suffix = delivery.shaping().typedSuffix;
      const std::size_t suffixSent = delivery.type(suffix);
      liveSent_ += suffixSent;
      liveRequested_ += core::codePointCount(suffix);
      delivery.record(liveTyped_, leadingCharacters(suffix, suffixSent), language_);
    }
    outcome = reportTyping("utterance", liveSent_, liveRequested_);
  }
  LiveAudioRecord audio;
  {
    std::lock_guard lock(audioMutex_);
    audio = audio_.takeFinished();
  }
  UtteranceMetrics metrics;
  metrics.engine = run_.engineId;
  metrics.model = run_.model;
  metrics.language = language_;
  metrics.audioMs = static_cast<std::int64_t>(audio.samples) * 1000 / core::kSampleRate;
  metrics.leadSilenceMs = audio.leadSilenceMs;
  metrics.spans = audio.spans;
  metrics.peakDbfs = toDbfs(audio.peak);
  metrics.rmsDbfs = toDbfs(audio.rms());
  metrics.engineMs =
      audio.spanClosed
          ? std::chrono::duration_cast<std::chrono::milliseconds>(now() - audio.spanClosedAt).count()
          : 0;
  metrics.raw = liveMeant_;
  metrics.typed = merge.utteranceHasText ? liveTyped_ : std::string();
  metrics.outcome = outcome;
  core::logInfo(kChannel, "live delivered", core::logField("chars", metrics.typed.size()),
                core::logField("pieces", pieces_), core::logField("engineMs", metrics.engineMs),
                core::logField("outcome", metrics.outcome));
  diagnostics_.writeMetricsRow(metrics);
  diagnostics_.writeTranscriptRow(metrics);
  clearUtterance();
}

void LivePipeline::clearUtterance() {
  liveMeant_.clear();
  liveTyped_.clear();
  liveSent_ = 0;
  liveRequested_ = 0;
  language_.clear();
  pieces_ = 0;
  liveNumber_ = 0;
}

}  // namespace velquarin::app
