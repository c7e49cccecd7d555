// Turns the device's interleaved float packets into 16 kHz mono frames of 512
// samples: down-mix, a 7 kHz low-pass before decimation, linear interpolation
// whose read position carries across packets, then cutting into frames.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "audio/frame_queue.h"

namespace velquarin::audio {

class PacketProcessor {
 public:
  // Frames go to `queue`; warnings are logged on `logChannel`.
  PacketProcessor(FrameQueue& queue, std::string_view logChannel);

  // Sets up for a newly opened device, before its first packet. The frame
  // queue keeps what it holds. A rate or channel count of 0 (or below) makes
  // every packet of that device produce nothing.
  void configure(int rate, int channels);

  // One packet of `frames` interleaved frames of the configured channel count.
  // A null `samples` stands for a silent packet of that length, so silence
  // keeps the timeline.
  void process(const float* samples, std::size_t frames);

  double ratio() const { return ratio_; }
  // Output not yet cut into a frame (fewer than kFrameSamples).
  std::size_t pendingSamples() const { return accumulator_.size(); }
  bool filterOn() const { return filterOn_; }

 private:
  struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };

  void designLowPass(int rate);
  double lowPass(double v);
  // Logs the cause once per configured device; later packets stay silent.
  // An empty `field` logs the message alone.
  void warnOnce(bool& warned, std::string_view message, std::string field);

  FrameQueue& queue_;
  std::string logChannel_;

  int rate_ = core::kSampleRate;
  int channels_ = 1;
  double ratio_ = 1.0;
  double position_ = 0.0;
  std::vector<float> tail_;
  std::vector<float> accumulator_;
  std::array<Biquad, 3> sections_{};
  bool filterOn_ = false;

  bool warnedNoFrames_ = false;
  bool warnedNoRate_ = false;
  bool warnedNoChannels_ = false;

  // Reused between packets so that steady capture does not allocate.
  std::vector<float> block_;
};

}  // namespace velquarin::audio
