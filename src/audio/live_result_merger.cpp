/*
 * Turns finals into pieces and pending_ into joined text. An utterance ends on a finalize result,
 * on speechFinal after noteSpanClosed, or at the caller's deadline through takeIfCurrent.
 */
#include "audio/live_result_merger.h"

#include <utility>

namespace velquarin::audio {
namespace {

// |a - b| <= the repeat window, without overflow for any pair of provider times.
bool startsClose(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps modulo 2^64, so the distance is exact for any pair. For INT64_MAX
  // and INT64_MIN it is 2^64−1, well past 50.
  const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
  const std::uint64_t distance = a >= b ? ua - ub : ub - ua;
  return distance <= static_cast<std::uint64_t>(LiveResultMerger::kRepeatWindowMs);
}

}  // namespace

void LiveResultMerger::takeUtterance(LiveMerge& into) {
  into.utteranceDone = true;
  into.utteranceText = std::move(pending_);
  into.utteranceHasText = hasText_;
  into.spanSeq = spanSeq_;
  awaitingEnd_ = false;
  hasText_ = false;
  pending_.clear();
}

LiveMerge LiveResultMerger::merge(const stt::LiveResult& r) {
  LiveMerge out;
  if (!r.final) return out;
  // An empty final adds no piece, but it can still end the utterance below.
  if (!r.text.empty()) {
    if (hasLast_ && r.connection == lastConnection_ && startsClose(r.startMs, lastStartMs_) && r.text == lastText_) {
      out.duplicate = true;
      return out;
    }
    out.hasPiece = true;
    out.piece = r.text;
    out.firstPiece = !hasText_;
    if (hasText_) {
      pending_ += ' ';
      pending_ += r.text;
    } else {
      pending_ = r.text;
    }
    hasText_ = true;
    hasLast_ = true;
    lastStartMs_ = r.startMs;
    lastConnection_ = r.connection;
    lastText_ = r.text;
  }
  // speechFinal ends the utterance only after a span has closed. Before that, the piece just waits
  // in pending_.
  if (r.fromFinalize || (r.speechFinal && awaitingEnd_)) takeUtterance(out);
  return out;
}

std::int64_t LiveResultMerger::noteSpanClosed() {
  ++spanSeq_;
  awaitingEnd_ = true;
  return spanSeq_;
}

LiveMerge LiveResultMerger::takeIfCurrent(std::int64_t seq) {
  LiveMerge out;
  // A stale deadline does nothing. After spans 1 and 2 close, takeIfCurrent(1) returns an empty
  // merge.
  if (awaitingEnd_ && seq == spanSeq_) takeUtterance(out);
  return out;
}

}  // namespace velquarin::audio
