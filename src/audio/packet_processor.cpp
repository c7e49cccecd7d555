/*
 * Converts device packets into 16 kHz mono frames for the frame queue. configure must run before a
 * device's first packet; it resets the read position, the carried sample and leftover output, sets
 * the rate ratio and, above 16 kHz, designs the low-pass. process down-mixes each packet, filters
 * it, interpolates at steps of the ratio and pushes each complete frame. Filter history, read
 * position and partial output carry over from one packet to the next.
 */
#include "audio/packet_processor.h"

#include <cmath>
#include <memory>

#include "core/log.h"

namespace velquarin::audio {
namespace {

constexpr double kTwoPiCutoff = 43982.2971502571;  // 2 pi x 7000 Hz
// 2Q of the three sections of a sixth-order Butterworth.
constexpr std::array<double, 3> kTwoQ = {1.03527618, 1.41421356, 3.8637033};
// Below this the recursion would decay into denormals, which are slow.
constexpr double kDenormalFloor = 1e-15;

}  // namespace

PacketProcessor::PacketProcessor(FrameQueue& queue, std::string_view logChannel)
    : queue_(queue), logChannel_(logChannel) {}

void PacketProcessor::configure(int rate, int channels) {
  rate_ = rate;
  channels_ = channels;
  warnedNoFrames_ = warnedNoRate_ = warnedNoChannels_ = false;
  position_ = 0.0;
  tail_.clear();
  accumulator_.clear();
  // With a rate of 0 or below, process warns once and drops every packet.
  if (rate <= 0) {
    // Nothing can be produced; keep the state harmless rather than dividing by 0.
    ratio_ = 1.0;
    filterOn_ = false;
    return;
  }
  // For 48000 Hz the ratio is 3.0, so each output sample steps three input samples forward.
  ratio_ = rate / static_cast<double>(core::kSampleRate);
  // Only decimation needs the low-pass; equal or lower rates are interpolated unfiltered.
  filterOn_ = rate > core::kSampleRate;
  if (filterOn_) {
    designLowPass(rate);
  }
}

void PacketProcessor::designLowPass(int rate) {
  const double w0 = kTwoPiCutoff / rate;
  const double c = std::cos(w0);
  const double s = std::sin(w0);
  for (std::size_t k = 0; k < sections_.size(); ++k) {
    // Each section gets alpha = sin(w0) / 2Q. The coefficients are divided by a0 so lowPass can
    // treat a0 as 1, and the history is cleared so the new design starts from rest.
    const double alpha = s / kTwoQ[k];
    const double a0 = 1 + alpha;
    Biquad& q = sections_[k];
    q.b0 = (1 - c) * 0.5 / a0;
    q.b1 = (1 - c) / a0;
    q.b2 = q.b0;
    q.a1 = -2 * c / a0;
    q.a2 = (1 - alpha) / a0;
    q.x1 = q.x2 = q.y1 = q.y2 = 0;
  }
}

double PacketProcessor::lowPass(double v) {
  // The sections run in series, each one's output feeding the next.
  for (Biquad& q : sections_) {
    double y = q.b0 * v + q.b1 * q.x1 + q.b2 * q.x2 - q.a1 * q.y1 - q.a2 * q.y2;
    if (y > -kDenormalFloor && y < kDenormalFloor) {
      y = 0.0;
    }
    q.x2 = q.x1;
    q.x1 = v;
    q.y2 = q.y1;
    q.y1 = y;
    v = y;
  }
  return v;
}

void PacketProcessor::warnOnce(bool& warned, std::string_view message, std::string field) {
  if (!warned) {
    warned = true;
    if (field.empty()) {
      core::logWarn(logChannel_, message);
    } else {
      core::logWarn(logChannel_, message, field);
    }
  }
}

void PacketProcessor::process(const float* samples, std::size_t frames) {
  if (rate_ <= 0) {
    warnOnce(warnedNoRate_, "capture packets ignored - sample rate is 0", core::logField("rate", rate_));
    return;
  }
  if (channels_ <= 0) {
    warnOnce(warnedNoChannels_, "capture packets ignored - no channels", core::logField("channels", channels_));
    return;
  }
  if (frames == 0) {
    warnOnce(warnedNoFrames_, "capture packet ignored - no frames", {});
    return;
  }

  // Input block: the previous block's last sample, then this packet in mono.
  block_.resize(tail_.size() + frames);
  std::copy(tail_.begin(), tail_.end(), block_.begin());
  float* mono = block_.data() + tail_.size();
  const auto channels = static_cast<std::size_t>(channels_);
  if (samples == nullptr) {
    std::fill(mono, mono + frames, 0.0f);
  } else if (channels == 1) {
    std::copy(samples, samples + frames, mono);
  } else {
    const float divisor = static_cast<float>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
      const float* frame = samples + i * channels;
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < channels; ++ch) {
        sum += frame[ch];
      }
      mono[i] = sum / divisor;
    }
  }
  // Silent packets are filtered too, so the filter history follows the timeline.
  if (filterOn_) {
    for (std::size_t i = 0; i < frames; ++i) {
      mono[i] = static_cast<float>(lowPass(mono[i]));
    }
  }

  const std::size_t last = block_.size() - 1;
  const float* x = block_.data();
  // Take a ratio of 3 and a block of 481 samples (the tail plus 480). Positions 0, 3, ..., 477
  // give 160 outputs, and the loop stops at 480.
  while (position_ < static_cast<double>(last)) {
    const auto i = static_cast<std::size_t>(position_);
    const double f = position_ - static_cast<double>(i);
    accumulator_.push_back(static_cast<float>(x[i + 1] * f + (1.0 - f) * x[i]));
    position_ += ratio_;
  }
  tail_.assign(1, block_[last]);
  // Rebasing makes the kept sample index 0 of the next block, so 480 becomes 0.
  position_ -= static_cast<double>(last);
  if (position_ < 0.0) {
    position_ = 0.0;
  }

  std::size_t taken = 0;
  // Whole frames are copied out, and the used part is erased once at the end. Fewer than
  // kFrameSamples samples wait for the next packet.
  while (accumulator_.size() - taken >= kFrameSamples) {
    auto data = std::make_unique_for_overwrite<float[]>(kFrameSamples);
    std::copy_n(accumulator_.begin() + static_cast<std::ptrdiff_t>(taken), kFrameSamples, data.get());
    taken += kFrameSamples;
    queue_.push(AudioFrame(std::move(data), kFrameSamples));
  }
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace velquarin::audio
