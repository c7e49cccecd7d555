// Which audio belongs to which live utterance, for its metrics row. A span
// may start while the utterance of the previous one still waits for its
// final; that utterance keeps its own audio, and the new span's audio goes
// to the next utterance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "app/utterance_metrics.h"

namespace velquarin::app {

// The audio of one utterance, as its metrics row reports it.
struct LiveAudioRecord : AudioLevels {
  std::int64_t leadSilenceMs = 0;  // of its first span
  std::int64_t spans = 0;          // closed spans
  bool spanClosed = false;
  std::chrono::steady_clock::time_point spanClosedAt;  // of its last span
};

class LiveAudioLedger {
 public:
  void spanStarted(std::int64_t leadSilenceMs);
  void addSamples(const float* samples, std::size_t count);
  void spanClosed(std::chrono::steady_clock::time_point at);
  // The utterance is complete: the audio of every span closed since the last
  // one, never that of a span still open.
  LiveAudioRecord takeFinished();
  void reset() { *this = LiveAudioLedger(); }

 private:
  LiveAudioRecord closed_;   // spans closed, their utterance not complete yet
  LiveAudioRecord current_;  // the span being streamed, or the last one closed
};

}  // namespace velquarin::app
