/*
 * Turns the settings into frame counts and runs the span gate one frame at a time. configure
 * clamps the settings, derives the counts, sizes the pre-roll ring and resets, so counts and ring
 * always match the stored settings. push either grows the current span, ends it after enough quiet
 * frames, drops it as too short, or stores the frame as idle in the ring. Idle frames count toward
 * the next span's lead only once the ring pushes them out, because frames still in the ring become
 * that span's pre-roll.
 */
#include "audio/span_gate.h"

#include <algorithm>
#include <cstdint>

namespace velquarin::audio {
namespace {

// Rounds up for positive b: ceilDiv(100, 32) is 131 / 32 = 4, and ceilDiv(0, 32) is 0.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

VadSettings clampVadSettings(VadSettings s) {
  // NaN is not above 1 and not below 0; it becomes 1, which no probability exceeds.
  if (!(s.speechThreshold <= 1.0f)) s.speechThreshold = 1.0f;
  if (s.speechThreshold < 0.0f) s.speechThreshold = 0.0f;
  s.preRollMs = std::max(s.preRollMs, 0);
  s.silenceMs = std::max(s.silenceMs, kFrameMs);
  s.minSpeechMs = std::max(s.minSpeechMs, 0);
  s.maxSpanMs = std::max(s.maxSpanMs, 1000);
  return s;
}

VadCounts vadCounts(const VadSettings& s) {
  VadCounts c;
  // A silenceMs of 300 gives ceil(300 / 32) = 10 frames, so a span ends only after 320 ms of
  // quiet.
  c.silenceFrames = static_cast<int>(std::max<std::int64_t>(1, ceilDiv(s.silenceMs, kFrameMs)));
  c.minSpeechFrames = static_cast<int>(std::max<std::int64_t>(1, ceilDiv(s.minSpeechMs, kFrameMs)));
  c.preRollSlots = static_cast<std::size_t>(ceilDiv(s.preRollMs, kFrameMs));
  // For example, 30000 ms at 16000 samples per second gives 480000 samples.
  c.maxSpanSamples = static_cast<std::size_t>(static_cast<std::int64_t>(s.maxSpanMs) * core::kSampleRate / 1000);
  return c;
}

void PreRollRing::configure(std::size_t slots) {
  slots_ = slots;
  clear();
}

void PreRollRing::clear() {
  frames_.clear();
  pos_ = 0;
}

// With no slots nothing is kept, and every frame is reported as dropped. With 3 slots, A, B and C
// are appended (false), then D overwrites slot 0 and pos_ becomes 1 (true).
bool PreRollRing::push(const float* samples, std::size_t count) {
  if (slots_ == 0) return true;
  if (frames_.size() < slots_) {
    frames_.emplace_back(samples, samples + count);
    return false;
  }
  frames_[pos_].assign(samples, samples + count);
  pos_ = (pos_ + 1) % slots_;
  return true;
}

void PreRollRing::drainInto(std::vector<float>& out) {
  for (std::size_t k = 0; k < frames_.size(); ++k) {
    // With the ring holding [D, B, C] and pos_ at 1, this yields B, C, D. While the ring is still
    // filling, pos_ is 0 and the frames come out in arrival order.
    const auto& frame = frames_[(pos_ + k) % frames_.size()];
    out.insert(out.end(), frame.begin(), frame.end());
  }
  clear();
}

SpanGate::SpanGate() { configure(VadSettings{}); }

void SpanGate::configure(const VadSettings& settings) {
  settings_ = clampVadSettings(settings);
  counts_ = vadCounts(settings_);
  ring_.configure(counts_.preRollSlots);
  reset();
}

void SpanGate::reset() {
  span_.clear();
  ring_.clear();
  inSpan_ = false;
  quietFrames_ = 0;
  speechFrames_ = 0;
  idleFrames_ = 0;
  leadFrames_ = 0;
}

std::optional<Span> SpanGate::push(const float* samples, std::size_t count, float probability) {
  if (samples == nullptr || count == 0) return std::nullopt;
  // A NaN probability fails this comparison and counts as silence.
  const bool speech = probability >= settings_.speechThreshold;
  if (speech) {
    if (!inSpan_) {
      // The lead counts only frames the ring dropped, because the held frames go into the span as
      // pre-roll.
      leadFrames_ = idleFrames_;
      idleFrames_ = 0;
      ring_.drainInto(span_);
      inSpan_ = true;
    }
    span_.insert(span_.end(), samples, samples + count);
    ++speechFrames_;
    quietFrames_ = 0;
    // The check runs after the append, so a cut part holds at least the limit. inSpan_ stays set,
    // so the next frames continue without draining the ring.
    if (span_.size() >= counts_.maxSpanSamples) {
      // Too long: hand this part on and go on in a new span without pre-roll or lead.
      Span out{static_cast<std::int64_t>(leadFrames_) * kFrameMs, std::move(span_)};
      span_.clear();
      leadFrames_ = 0;
      speechFrames_ = 0;
      return out;
    }
    return std::nullopt;
  }
  if (inSpan_) {
    span_.insert(span_.end(), samples, samples + count);
    ++quietFrames_;
    if (quietFrames_ < counts_.silenceFrames) return std::nullopt;
    if (speechFrames_ < counts_.minSpeechFrames) {
      // A click or a breath: its frames count as silence before the next span.
      const std::uint64_t silence = leadFrames_ + span_.size() / kFrameSamples;
      reset();
      idleFrames_ = silence;
      return std::nullopt;
    }
    Span out{static_cast<std::int64_t>(leadFrames_) * kFrameMs, std::move(span_)};
    reset();
    return out;
  }
  // A frame still held in the ring is not counted yet.
  if (ring_.push(samples, count)) ++idleFrames_;
  return std::nullopt;
}

}  // namespace velquarin::audio
