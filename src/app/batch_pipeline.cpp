/*
 * Frames come in through takeFrame on the audio worker; the span gate turns them into spans on
 * spanQueue_, the grouper thread turns spans into phrases on phraseQueue_, and the transcriber
 * thread takes each phrase to the engine and the desk. Stopping takes two steps: requestStop
 * clears both running flags, aborts the engine and wakes both queues, and join then waits for both
 * threads and empties the queues. run_ is set by start and its engine is cleared by join, so each
 * start must follow a stop.
 */
#include "app/batch_pipeline.h"

#include <exception>

#include "core/log.h"
#include "core/sample_rate.h"
#include "injection/text_shaping.h"

namespace velquarin::app {

namespace {

constexpr std::string_view kChannel = "velquarinApp";
// The pops wait at most this long, so a worker with no input still checks its running flag and the
// silence cut about ten times a second.
constexpr int kSpanWaitMs = 100;
constexpr int kPhraseWaitMs = 200;

void measureLevels(const std::vector<float>& samples, UtteranceMetrics& metrics) {
  AudioLevels levels;
  levels.add(samples.data(), samples.size());
  metrics.peakDbfs = toDbfs(levels.peak);
  metrics.rmsDbfs = toDbfs(levels.rms());
  // The sample count is multiplied before it is divided, in 64 bits, so the part below a second is
  // kept and long phrases cannot overflow; at 16000 Hz, 24000 samples give 1500 ms.
  metrics.audioMs = static_cast<std::int64_t>(samples.size()) * 1000 / core::kSampleRate;
}

}  // namespace

BatchPipeline::BatchPipeline(DictationHost& host, TypingDesk& desk, DiagnosticsWriter& diagnostics, core::Clock& clock)
    : host_(host), desk_(desk), diagnostics_(diagnostics), clock_(clock) {}

// Destroying a joinable std::thread calls std::terminate, so both workers must be joined before
// the members go.
BatchPipeline::~BatchPipeline() { stop(); }

void BatchPipeline::configure(const audio::VadSettings& vad, const audio::PhrasingSettings& phrasing) {
  vad_ = vad;
  phrasing_ = phrasing;
  // The gate and the grouper take the settings now as well as at the next start.
  spanGate_.configure(vad_);
  phraseGrouper_.configure(phrasing_);
}

void BatchPipeline::start(BatchRun run) {
  run_ = std::move(run);
  // The numbering restarts with each start.
  numbers_ = UtteranceNumbers(run_.addIndex);
  spanGate_.configure(vad_);
  // Emptied so that nothing queued by an earlier run is grouped or typed in this one.
  spanQueue_.clear();
  phraseGrouper_.configure(phrasing_);
  phraseQueue_.clear();
  // Cleared before the thread exists, so a join that follows at once does not see the last run's
  // true and skip its abort loop.
  transcriberDone_ = false;
  // Each running flag is set before its thread starts; otherwise the worker's loop could find it
  // false and end at once.
  transcriberRunning_ = true;
  transcriberThread_ = std::thread([this] { phraseWorker(); });
  grouperRunning_ = true;
  grouperThread_ = std::thread([this] { grouperWorker(); });
}

void BatchPipeline::takeSpans(std::vector<audio::Span> spans) {
  // These spans skip the span gate and go straight to the grouper.
  for (auto& span : spans) spanQueue_.push(std::move(span));
}

void BatchPipeline::requestStop() {
  grouperRunning_ = false;
  // The flags are cleared before the queues are woken, so a woken worker finds its flag false and
  // leaves without waiting out its timeout.
  transcriberRunning_ = false;
  if (run_.engine) run_.engine->abort();
  spanQueue_.wakeAll();
  phraseQueue_.wakeAll();
}

void BatchPipeline::join() {
  if (transcriberThread_.joinable()) {
    // Each transcription clears the abort request when it begins, so one
    // abort sent just before a call starts would be lost; repeat it until
    // the transcriber has left.
    while (!transcriberDone_.load()) {
      if (run_.engine) run_.engine->abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    transcriberThread_.join();
  }
  if (grouperThread_.joinable()) grouperThread_.join();
  run_.engine = nullptr;  // the engine may go before the next start
  phraseGrouper_.reset();
  spanQueue_.clear();
  phraseQueue_.clear();
}

void BatchPipeline::takeFrame(const float* samples, std::size_t count, float probability) {
  // The gate keeps the frames it is given and returns a span only on some of them; the other calls
  // return nothing.
  if (std::optional<audio::Span> span = spanGate_.push(samples, count, probability)) {
    spanQueue_.push(std::move(*span));
  }
}

void BatchPipeline::resetGate() { spanGate_.reset(); }

void BatchPipeline::grouperWorker() {
  try {
    // The silence count starts at the start of the worker, not at the first span.
    auto lastSpan = now();
    while (grouperRunning_) {
      std::optional<audio::Span> span =
          popReportingDrops(spanQueue_, "span queue overflow \u2014 oldest audio dropped", kSpanWaitMs);
      if (span) {
        lastSpan = now();
        // Dumped before push, which takes the span's samples by move.
        diagnostics_.dumpWav(core::LogKind::Words, span->samples);
        if (std::optional<audio::Phrase> phrase = phraseGrouper_.push(std::move(*span))) {
          pushPhrase(std::move(*phrase));
        }
      } else if (phraseGrouper_.hasPending()) {
        // With cutSilenceMs at 800, a phrase still pending is flushed on the first empty pop at
        // least 800 ms after the last span came.
        const auto sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(now() - lastSpan).count();
        if (sinceMs >= phrasing_.cutSilenceMs) {
          if (std::optional<audio::Phrase> phrase = phraseGrouper_.flush()) pushPhrase(std::move(*phrase));
        }
      }
    }
  } catch (const std::exception& e) {
    // Any exception ends the grouper for the rest of the run; the transcriber goes on with the
    // phrases already queued.
    core::logError(kChannel, "grouper worker stopped", core::logField("msg", e.what()));
  } catch (...) {
    core::logError(kChannel, "grouper worker stopped on a non-standard exception");
  }
}

void BatchPipeline::pushPhrase(audio::Phrase phrase) {
  // Dumped before the phrase is moved into the queue.
  diagnostics_.dumpWav(core::LogKind::Phrases, phrase.samples);
  phraseQueue_.push(std::move(phrase));
}

void BatchPipeline::phraseWorker() {
  try {
    while (transcriberRunning_) {
      std::optional<audio::Phrase> phrase =
          popReportingDrops(phraseQueue_, "phrase queue overflow \u2014 oldest audio dropped", kPhraseWaitMs);
      // An empty pop is a timeout or a wake from requestStop; the loop checks the flag again.
      if (!phrase) continue;
      try {
        // One failing utterance is logged, and the worker goes on to the next phrase.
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
  // This is set however the loop ended, even after an exception, so join's abort loop always ends.
  transcriberDone_ = true;
}

void BatchPipeline::transcribePhrase(audio::Phrase phrase) {
  if (!run_.engine) return;
  UtteranceMetrics metrics;
  measureLevels(phrase.samples, metrics);
  metrics.leadSilenceMs = phrase.leadSilenceMs;
  metrics.spans = phrase.spans;
  metrics.engine = run_.engineId;
  metrics.model = run_.model;
  core::logInfo(kChannel, "utterance level", core::logField("peakDbfs", metrics.peakDbfs),
                core::logField("rmsDbfs", metrics.rmsDbfs), core::logField("ms", metrics.audioMs),
                core::logField("leadSilenceMs", metrics.leadSilenceMs));

  const auto started = now();
  const stt::SttResult result = run_.engine->transcribe(phrase.samples.data(), phrase.samples.size());
  // Timed on the injected clock, like the grouper's silence cut.
  metrics.engineMs = core::elapsedMs(started, now());
  metrics.language = result.language;
  metrics.avgLogProb = result.logProb;

  // An empty answer writes only a metrics row and no transcript row.
  if (result.text.empty()) {
    core::logInfo(kChannel, "utterance dropped (empty text)");
    metrics.outcome = "empty";
    diagnostics_.writeMetricsRow(metrics);
    return;
  }
  const std::string raw = injection::collapseWhitespace(result.text);
  metrics.raw = raw;
  core::logInfo(kChannel, "transcript", core::logField("chars", raw.size()),
                core::logField("logProb", static_cast<double>(result.logProb)));
  // This is a threshold on the result's log probability: −1.3 is dropped and −0.8 is delivered.
  // Both outcomes write a transcript row, which carries the raw text.
  if (result.logProb < -1.0f) {
    core::logInfo(kChannel, "utterance dropped (low confidence)",
                  core::logField("logProb", static_cast<double>(result.logProb)));
    metrics.outcome = "low confidence";
  } else {
    metrics.outcome = deliver(result, raw, metrics);
  }
  diagnostics_.writeMetricsRow(metrics);
  diagnostics_.writeTranscriptRow(metrics);
}

std::string BatchPipeline::deliver(const stt::SttResult& result, const std::string& raw, UtteranceMetrics& metrics) {
  // The delivery is taken before the stop check, so a stop that comes after the check cannot slip
  // in before the text is typed.
  TypingDesk::Delivery delivery = desk_.beginDelivery();
  // A stop may have come while the engine ran: what it returns now would
  // land in whatever window has the focus by then.
  if (!transcriberRunning_) {
    core::logInfo(kChannel, "utterance dropped (audio stopped)", core::logField("chars", raw.size()));
    return "audio stopped";  // the engine ran: the row says what became of it
  }
  // Local engines pass −1.0 in place of a confidence.
  noteResult(host_, run_.localEngine ? -1.0 : result.confidence);
  // Only what reached the window is recorded, and so only that is ever erased.
  const TypedUtterance typed = delivery.typeUtterance(raw, numbers_, result.language);
  metrics.typed = typed.typed;
  // The outcome column holds what reportUtterance says became of the typed text.
  return std::string(reportUtterance(typed));
}

}  // namespace velquarin::app
