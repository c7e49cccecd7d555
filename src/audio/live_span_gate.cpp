/*
 * Gates frames by voice probability. Quiet frames fill a pre-roll ring. Speech opens a span whose
 * frames are held until minSpeechFrames, then released with the pre-roll as a spanStart chunk.
 * After that each frame is streamed until silenceFrames quiet frames or maxSpanSamples mark
 * spanEnd. configure clamps the settings, sizes the ring and resets the state.
 */
#include "audio/live_span_gate.h"

#include <utility>

namespace velquarin::audio {

LiveSpanGate::LiveSpanGate() { configure(VadSettings{}); }

void LiveSpanGate::configure(const VadSettings& settings) {
  settings_ = clampVadSettings(settings);
  counts_ = vadCounts(settings_);
  ring_.configure(counts_.preRollSlots);
  reset();
}

void LiveSpanGate::reset() {
  held_.clear();
  ring_.clear();
  inSpan_ = false;
  streaming_ = false;
  quietFrames_ = 0;
  speechFrames_ = 0;
  streamedSamples_ = 0;
  idleFrames_ = 0;
  leadFrames_ = 0;
}

LiveChunk LiveSpanGate::push(const float* samples, std::size_t count, float probability) {
  LiveChunk chunk;
  if (samples == nullptr || count == 0) return chunk;
  // A probability equal to the threshold counts as speech.
  const bool speech = probability >= settings_.speechThreshold;
  if (speech) {
    if (!inSpan_) {
      // Idle frames counted before this span become its lead silence, and the ring's pre-roll goes
      // first into held_.
      leadFrames_ = idleFrames_;
      idleFrames_ = 0;
      inSpan_ = true;
      streaming_ = false;
      quietFrames_ = 0;
      speechFrames_ = 0;
      streamedSamples_ = 0;
      held_.clear();
      ring_.drainInto(held_);
    }
    quietFrames_ = 0;
    ++speechFrames_;
    if (streaming_) {
      chunk.samples.assign(samples, samples + count);
      streamedSamples_ += count;
    } else {
      held_.insert(held_.end(), samples, samples + count);
      // With minSpeechFrames 3, the third speech frame releases the pre-roll plus three frames. A
      // lead of 10 idle frames reports 10 × kFrameMs.
      if (speechFrames_ >= counts_.minSpeechFrames) {
        chunk.samples = std::move(held_);
        held_.clear();
        chunk.spanStart = true;
        chunk.leadSilenceMs = static_cast<std::int64_t>(leadFrames_) * kFrameMs;
        leadFrames_ = 0;
        streaming_ = true;
        streamedSamples_ = chunk.samples.size();
      }
    }
    // The span is cut even during speech. The next speech frame opens a new span with no pre-roll
    // and zero lead, since the ring was drained and idleFrames_ was reset.
    if (streaming_ && streamedSamples_ >= counts_.maxSpanSamples) {
      chunk.spanEnd = true;
      inSpan_ = false;
      streaming_ = false;
    }
    return chunk;
  }
  if (inSpan_) {
    ++quietFrames_;
    if (streaming_) {
      chunk.samples.assign(samples, samples + count);
      streamedSamples_ += count;
      if (quietFrames_ >= counts_.silenceFrames) {
        chunk.spanEnd = true;
        inSpan_ = false;
        streaming_ = false;
      }
      return chunk;
    }
    held_.insert(held_.end(), samples, samples + count);
    if (quietFrames_ >= counts_.silenceFrames) {
      // Too short to be speech: nothing was sent, and all of it counts as silence.
      idleFrames_ = held_.size() / kFrameSamples + leadFrames_;
      held_.clear();
      inSpan_ = false;
      leadFrames_ = 0;
    }
    return chunk;
  }
  // A frame counts as idle only when ring_.push reports true.
  if (ring_.push(samples, count)) ++idleFrames_;
  return chunk;
}

}  // namespace velquarin::audio
