// Batch speech detection, first stage: cuts the stream of 32 ms frames into
// spans of speech, each with a pre-roll of the audio before it and the
// closing silence, and the length of the silence before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/audio_capture.h"  // kFrameSamples
#include "core/sample_rate.h"
#include "core/vad_settings.h"

namespace velquarin::audio {

inline constexpr int kFrameMs = 32;

// The settings with the gates' clamps applied: threshold into [0, 1],
// preRollMs >= 0, silenceMs >= 32, minSpeechMs >= 0, maxSpanMs >= 1000.
VadSettings clampVadSettings(VadSettings settings);

// Counts derived from clamped settings, all in 64-bit arithmetic so that no
// setting, however large, wraps into a negative count.
struct VadCounts {
  int silenceFrames = 1;           // ceil(silenceMs / 32), at least 1
  int minSpeechFrames = 1;         // ceil(minSpeechMs / 32), at least 1
  std::size_t preRollSlots = 0;    // ceil(preRollMs / 32)
  std::size_t maxSpanSamples = 0;  // maxSpanMs * 16000 / 1000
};
VadCounts vadCounts(const VadSettings& clamped);

// The most recent idle frames, oldest first when taken. Slots are created as
// frames arrive, so a large pre-roll costs memory only once it is filled.
class PreRollRing {
 public:
  void configure(std::size_t slots);
  void clear();
  // Stores an idle frame; true when a full ring dropped its oldest frame.
  bool push(const float* samples, std::size_t count);
  // Appends every held frame, oldest first, to `out` and empties the ring.
  void drainInto(std::vector<float>& out);
  std::size_t slots() const { return slots_; }

 private:
  std::size_t slots_ = 0;
  std::vector<std::vector<float>> frames_;
  std::size_t pos_ = 0;  // next slot to write; once full, the oldest frame
};

struct Span {
  std::int64_t leadSilenceMs = 0;
  std::vector<float> samples;
};

class SpanGate {
 public:
  SpanGate();

  void configure(const VadSettings& settings);
  // One frame and its speech probability; a finished span, if this frame ended one.
  std::optional<Span> push(const float* samples, std::size_t count, float probability);
  void reset();

  const VadSettings& settings() const { return settings_; }
  const VadCounts& counts() const { return counts_; }
  std::uint64_t idleFrames() const { return idleFrames_; }

 private:
  VadSettings settings_;
  VadCounts counts_;
  bool inSpan_ = false;
  int quietFrames_ = 0;
  int speechFrames_ = 0;
  std::uint64_t idleFrames_ = 0;
  std::uint64_t leadFrames_ = 0;
  std::vector<float> span_;
  PreRollRing ring_;
};

}  // namespace velquarin::audio
