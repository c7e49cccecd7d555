// Turns a live provider's transcript events into typing decisions: each new
// final piece is typed at once, repeated finals are dropped, the pieces of an
// utterance are joined, and the merger says when the utterance is complete.
// No lock of its own: the caller serialises every call.
#pragma once

#include <cstdint>
#include <string>

#include "core/live_result.h"

namespace velquarin::audio {

struct LiveMerge {
  bool hasPiece = false;
  std::string piece;
  bool firstPiece = false;  // the first piece of its utterance
  bool utteranceDone = false;
  std::string utteranceText;
  bool utteranceHasText = false;
  std::int64_t spanSeq = 0;
  bool duplicate = false;
};

class LiveResultMerger {
 public:
  // Finals within 50 ms of the last accepted piece's start, with the same
  // text, on the same connection, are repeats: a newer connection counts its
  // times from 0 again, so its first words are never the old one's.
  static constexpr std::int64_t kRepeatWindowMs = 50;

  LiveMerge merge(const stt::LiveResult& result);
  // A span closed: returns its number, for the caller's deadline.
  std::int64_t noteSpanClosed();
  // At the deadline of span `seq`: completes the utterance if no newer span
  // closed and it is still awaited.
  LiveMerge takeIfCurrent(std::int64_t seq);

 private:
  void takeUtterance(LiveMerge& into);

  bool awaitingEnd_ = false;
  std::int64_t spanSeq_ = 0;
  bool hasText_ = false;
  std::string pending_;
  bool hasLast_ = false;
  std::int64_t lastStartMs_ = 0;
  std::uint64_t lastConnection_ = 0;
  std::string lastText_;
};

}  // namespace velquarin::audio
