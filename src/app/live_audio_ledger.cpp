/*
 * Divides the live audio between utterances for their metrics rows. current_ gathers the span
 * being streamed; when a new span starts after that one closed, the closed span is folded into
 * closed_ and the new span begins a fresh record. takeFinished hands out closed_ joined with
 * current_ if current_ is closed, so an open span's audio goes to the next utterance.
 */
#include "app/live_audio_ledger.h"

#include <algorithm>
#include <utility>

namespace velquarin::app {

namespace {

// `later` appended to `earlier`: one utterance over both stretches of audio.
LiveAudioRecord joined(LiveAudioRecord earlier, const LiveAudioRecord& later) {
  // An empty earlier side takes the later record whole, so the first span's leadSilenceMs is the
  // one kept.
  if (earlier.spans == 0 && earlier.samples == 0) return later;
  // Peaks take the maximum and sums add: e.g. 16000 samples at peak 0.4 plus 8000 at peak 0.6 give
  // 24000 samples at peak 0.6 and two spans.
  earlier.peak = std::max(earlier.peak, later.peak);
  earlier.sumSquares += later.sumSquares;
  earlier.samples += later.samples;
  earlier.spans += later.spans;
  // spanClosedAt stays that of the last closed span, from which the utterance's engine time is
  // measured.
  if (later.spanClosed) {
    earlier.spanClosed = true;
    earlier.spanClosedAt = later.spanClosedAt;
  }
  return earlier;
}

}  // namespace

void LiveAudioLedger::spanStarted(std::int64_t leadSilenceMs) {
  if (current_.spanClosed) closed_ = joined(closed_, current_);
  current_ = LiveAudioRecord();
  current_.leadSilenceMs = leadSilenceMs;
}

void LiveAudioLedger::addSamples(const float* samples, std::size_t count) { current_.add(samples, count); }

void LiveAudioLedger::spanClosed(std::chrono::steady_clock::time_point at) {
  current_.spanClosed = true;
  current_.spanClosedAt = at;
  ++current_.spans;
}

LiveAudioRecord LiveAudioLedger::takeFinished() {
  LiveAudioRecord finished = std::exchange(closed_, LiveAudioRecord());
  // A current_ still open is left in place, its audio kept for the next utterance.
  if (current_.spanClosed) finished = joined(finished, std::exchange(current_, LiveAudioRecord()));
  return finished;
}

}  // namespace velquarin::app
