/*
 * Holds the live utterance shared by two threads: the receive thread merges results through take,
 * the live worker reports spans and deadlines, and whichever first finds the utterance complete
 * types its closing and writes its rows, under mutex_. begin opens a run and stop ends it. The
 * audio bookkeeping sits behind its own innermost lock, so streaming never waits for typing.
 */
#include "app/live_utterance.h"

#include <utility>

#include "app/utterance_metrics.h"
#include "core/log.h"
#include "core/sample_rate.h"

namespace velquarin::app {

namespace {
constexpr std::string_view kChannel = "velquarinApp";
}

LiveUtterance::LiveUtterance(DictationHost& host, TypingDesk& desk, DiagnosticsWriter& diagnostics)
    : host_(host), desk_(desk), diagnostics_(diagnostics) {}

void LiveUtterance::begin(std::string engineId, std::string model, bool addIndex) {
  std::lock_guard lock(mutex_);
  engineId_ = std::move(engineId);
  model_ = std::move(model);
  merger_ = audio::LiveResultMerger();
  numbers_ = UtteranceNumbers(addIndex);
  typed_ = TypedUtterance();
  language_.clear();
  accepting_ = true;
  // audioMutex_ is taken while mutex_ is held, in the documented lock order.
  std::lock_guard audioLock(audioMutex_);
  audio_.reset();
}

void LiveUtterance::stop() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

void LiveUtterance::spanStarted(std::int64_t leadSilenceMs) {
  std::lock_guard lock(audioMutex_);
  audio_.spanStarted(leadSilenceMs);
}

void LiveUtterance::addSamples(const float* samples, std::size_t count) {
  std::lock_guard lock(audioMutex_);
  audio_.addSamples(samples, count);
}

std::int64_t LiveUtterance::spanClosed(TimePoint at) {
  // With mutex_, so that an utterance completed meanwhile takes either both
  // the span and its number or neither.
  std::lock_guard lock(mutex_);
  // The merger numbers each close; a deadline names its number, so only the latest span's deadline
  // can complete the utterance.
  const std::int64_t seq = merger_.noteSpanClosed();
  std::lock_guard audioLock(audioMutex_);
  audio_.spanClosed(at);
  return seq;
}

void LiveUtterance::deadline(std::int64_t seq, TimePoint now) {
  std::lock_guard lock(mutex_);
  // Once stopped, a deadline completes nothing.
  if (accepting_) settle(merger_.takeIfCurrent(seq), now);
}

void LiveUtterance::take(const stt::LiveResult& result, TimePoint now) {
  std::lock_guard lock(mutex_);
  // A result that comes while dictation stops would land in whatever window
  // has the focus by then.
  if (!accepting_) {
    core::logInfo(kChannel, "live result dropped (audio stopped)", core::logField("chars", result.text.size()));
    return;
  }
  const audio::LiveMerge merge = merger_.merge(result);
  // A duplicate is logged, yet still settled; what its merge holds decides whether anything is
  // typed.
  if (merge.duplicate) core::logInfo(kChannel, "live repeat dropped", core::logField("chars", result.text.size()));
  // The language is taken only from a result that brings a piece, so a repeat or empty result
  // leaves it as it was.
  if (merge.hasPiece && !result.language.empty()) language_ = result.language;
  settle(merge, now);
}

void LiveUtterance::settle(const audio::LiveMerge& merge, TimePoint now) {
  // With nothing to type and nothing completed the delivery lock is not taken.
  if (!merge.hasPiece && !merge.utteranceDone) return;
  std::string_view outcome;
  {
    TypingDesk::Delivery delivery = desk_.beginDelivery();
    if (merge.hasPiece) delivery.typePiece(typed_, merge.piece, numbers_);
    // Returning here releases the delivery lock and leaves the utterance open for more pieces.
    if (!merge.utteranceDone) return;
    // -1 shows the result on the icon with no confidence.
    noteResult(host_, -1.0);
    delivery.typeClosing(typed_, language_);
    outcome = reportUtterance(typed_);
  }
  // The rows are written after the delivery lock is released, as the lock order asks.
  writeRows(outcome, now);
}

void LiveUtterance::writeRows(std::string_view outcome, TimePoint now) {
  LiveAudioRecord audio;
  {
    std::lock_guard lock(audioMutex_);
    audio = audio_.takeFinished();
  }
  UtteranceMetrics metrics;
  metrics.engine = engineId_;
  metrics.model = model_;
  metrics.language = language_;
  // Whole milliseconds: integer division truncates.
  metrics.audioMs = static_cast<std::int64_t>(audio.samples) * 1000 / core::kSampleRate;
  metrics.leadSilenceMs = audio.leadSilenceMs;
  metrics.spans = audio.spans;
  metrics.peakDbfs = toDbfs(audio.peak);
  metrics.rmsDbfs = toDbfs(audio.rms());
  metrics.engineMs =
      audio.spanClosed ? std::chrono::duration_cast<std::chrono::milliseconds>(now - audio.spanClosedAt).count() : 0;
  metrics.raw = typed_.meant;
  metrics.typed = typed_.typed;
  metrics.outcome = std::string(outcome);
  core::logInfo(kChannel, "live delivered", core::logField("chars", metrics.typed.size()),
                core::logField("pieces", typed_.pieces), core::logField("engineMs", metrics.engineMs),
                core::logField("outcome", metrics.outcome));
  diagnostics_.writeMetricsRow(metrics);
  diagnostics_.writeTranscriptRow(metrics);
  // typed_ and language_ start empty for the next utterance, while numbers_ and merger_ carry on
  // through the run.
  typed_ = TypedUtterance();
  language_.clear();
}

}  // namespace velquarin::app
