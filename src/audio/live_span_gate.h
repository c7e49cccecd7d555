// Live speech detection: finds the same spans as SpanGate but streams them.
// The pre-roll and first speech frames are held until the span has enough
// speech, then released at once (spanStart); later frames go out as they
// arrive until the closing silence or the length limit ends the span (spanEnd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/span_gate.h"
#include "core/vad_settings.h"

namespace velquarin::audio {

struct LiveChunk {
  std::vector<float> samples;      // audio to send now; often empty
  bool spanStart = false;          // samples begin a confirmed span
  bool spanEnd = false;            // the span is over after samples
  std::int64_t leadSilenceMs = 0;  // with spanStart: idle frames before the span x 32
};

class LiveSpanGate {
 public:
  LiveSpanGate();

  void configure(const VadSettings& settings);
  LiveChunk push(const float* samples, std::size_t count, float probability);
  void reset();

  const VadSettings& settings() const { return settings_; }
  const VadCounts& counts() const { return counts_; }
  std::uint64_t idleFrames() const { return idleFrames_; }

 private:
  VadSettings settings_;
  VadCounts counts_;
  bool inSpan_ = false;
  bool streaming_ = false;
  int quietFrames_ = 0;
  int speechFrames_ = 0;
  std::size_t streamedSamples_ = 0;
  std::uint64_t idleFrames_ = 0;
  std::uint64_t leadFrames_ = 0;
  std::vector<float> held_;
  PreRollRing ring_;
};

}  // namespace velquarin::audio
