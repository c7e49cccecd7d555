/*
 * Checks that PacketProcessor turns interleaved float capture packets of any rate and channel
 * count into 16 kHz mono frames pushed onto a FrameQueue. Each test configures a processor with a
 * rate and a channel count, feeds packets through process, and reads the result either by draining
 * the queue or by adding queued frames times kFrameSamples to pendingSamples, the output that has
 * not yet filled a frame. The checks cover output counts, independence from packet splits,
 * interpolated values, the low-pass filter, flushing of tiny values, null packets and warnings for
 * unusable formats.
 */
#include "audio/packet_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/frame_queue.h"
#include "support/log_capture.h"

namespace velquarin::audio {
namespace {

// Everything the processor has produced so far, frames first, in order.
std::vector<float> drain(FrameQueue& queue) {
  std::vector<float> out;
  // pop(0) is called until it yields an empty frame, so only frames already queued are collected,
  // and each of them must be a full kFrameSamples long.
  for (AudioFrame frame = queue.pop(0); !frame.empty(); frame = queue.pop(0)) {
    EXPECT_EQ(frame.count, kFrameSamples);
    out.insert(out.end(), frame.samples.get(), frame.samples.get() + frame.count);
  }
  return out;
}

// Writes the same sine value to every channel of each interleaved frame, so a down-mix that
// averages the channels gives back the tone unchanged.
std::vector<float> tone(double hz, int rate, int channels, std::size_t frames, double amplitude = 0.5) {
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    for (int ch = 0; ch < channels; ++ch) {
      out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] = v;
    }
  }
  return out;
}

// Root mean square from index from onwards, so the stretch where the filter is still settling can
// be left out.
double rms(const std::vector<float>& x, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < x.size(); ++i) {
    sum += static_cast<double>(x[i]) * x[i];
  }
  return std::sqrt(sum / static_cast<double>(x.size() - from));
}

TEST(PacketProcessor, OutputCountFollowsTheRateWithoutDrift) {
  struct Case {
    int rate;
    int channels;
    std::size_t packetFrames;
    int packets;
    double ratio;
    bool filterOn;
    std::size_t expectedOutput;  // samples after all packets
  };
  // Expected counts are the input seconds times 16000, less what the processor still holds: at
  // 8000 Hz mono, 100 packets are 8000 input samples with outputs at half-sample steps, and 2 ×
  // 7999 = 15998 because the last input has no successor yet.
  const Case cases[] = {
      // 10 ms packets at 48 kHz: 160 samples each.
      {48000, 2, 480, 100, 3.0, true, 16000},
      // The first sample of a mono 16 kHz stream becomes the tail: n - 1, then n.
      {16000, 1, 160, 1, 1.0, false, 159},
      {16000, 1, 160, 100, 1.0, false, 15999},
      // 44.1 kHz carries a fractional position; one second still gives 16000.
      {44100, 2, 441, 100, 2.75625, true, 16000},
      // Upsampling: two outputs per input sample (the last one waits for its successor).
      {8000, 1, 80, 100, 0.5, false, 15998},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << ", " << c.packets << " packets");
    FrameQueue queue;
    PacketProcessor processor(queue, "test");
    processor.configure(c.rate, c.channels);
    // ratio is the input rate over 16000 (44100 / 16000 = 2.75625), and among these cases the
    // filter is on only where the rate goes down.
    EXPECT_DOUBLE_EQ(processor.ratio(), c.ratio);
    EXPECT_EQ(processor.filterOn(), c.filterOn);
    const auto packet = tone(440, c.rate, c.channels, c.packetFrames);
    for (int p = 0; p < c.packets; ++p) {
      processor.process(packet.data(), c.packetFrames);
    }
    // Queued frames plus pendingSamples count every output sample, whether or not it has filled a
    // frame yet.
    EXPECT_EQ(queue.size() * kFrameSamples + processor.pendingSamples(), c.expectedOutput);
  }
}

// The stream is what matters, not how the device cut it into packets: any
// split gives the output of one big packet.
TEST(PacketProcessor, PacketBoundariesDoNotChangeTheOutput) {
  std::mt19937 random(7);
  for (int rate : {8000, 16000, 22050, 44100, 48000, 96000}) {
    for (int channels : {1, 2, 6}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz x" << channels);
      // One second of noise for each rate and channel count; the fixed seed gives the same values
      // and split lengths on every run.
      const std::size_t frames = static_cast<std::size_t>(rate);  // one second
      std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
      std::vector<float> input(frames * static_cast<std::size_t>(channels));
      for (float& v : input) {
        v = noise(random);
      }

      FrameQueue whole;
      PacketProcessor once(whole, "test");
      once.configure(rate, channels);
      once.process(input.data(), frames);

      FrameQueue pieces;
      PacketProcessor split(pieces, "test");
      split.configure(rate, channels);
      // Packet lengths run from 1 to 700 frames, and the last one is cut to what remains of the
      // input.
      std::uniform_int_distribution<std::size_t> length(1, 700);
      for (std::size_t at = 0; at < frames;) {
        const std::size_t n = std::min(length(random), frames - at);
        split.process(input.data() + at * static_cast<std::size_t>(channels), n);
        at += n;
      }

      const auto expected = drain(whole);
      const auto actual = drain(pieces);
      ASSERT_EQ(actual.size(), expected.size());
      // Even at 8000 Hz one second gives about 16000 samples, well over 15 frames, so the
      // comparison never runs on a near-empty result.
      ASSERT_GE(actual.size(), 15 * kFrameSamples);
      for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 1e-5) << "sample " << i;
      }
    }
  }
}

TEST(PacketProcessor, InterpolatesTheDownMixedSignal) {
  // 8 kHz stereo ramp whose channels average to 0, 1, 2, ...: the output at
  // half-sample steps is 0, 0.5, 1, 1.5, ...
  FrameQueue queue;
  PacketProcessor processor(queue, "test");
  processor.configure(8000, 2);
  std::vector<float> input;
  for (int i = 0; i < 600; ++i) {
    // The two channels of frame i are i - 0.25 and i + 0.25, which average to exactly i; 600
    // frames take 1200 floats.
    input.push_back(static_cast<float>(i) - 0.25f);
    input.push_back(static_cast<float>(i) + 0.25f);
  }
  processor.process(input.data(), 300);
  // The second call starts 600 floats in, which is frame 300 of the stereo input.
  processor.process(input.data() + 600, 300);
  const auto out = drain(queue);
  // Only whole frames reach the queue, so 1198 - 174 = 1024 samples are checked and the pending
  // ones are not.
  ASSERT_EQ(out.size(), 2 * kFrameSamples);  // 1198 produced, 174 pending
  for (std::size_t k = 0; k < out.size(); ++k) {
    // The filter is off for 8 kHz input, so the values are plain linear interpolation and can be
    // compared with float equality.
    ASSERT_FLOAT_EQ(out[k], 0.5f * static_cast<float>(k)) << k;
  }
}

TEST(PacketProcessor, LowPassKeepsSpeechBandAndCutsWhatWouldAlias) {
  struct Case {
    double hz;
    double minGain;
    double maxGain;
  };
  // 1 kHz passes; 12 kHz would fold to 4 kHz after decimation and must be
  // strongly attenuated first.
  const Case cases[] = {{1000, 0.95, 1.05}, {12000, 0.0, 0.06}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    FrameQueue queue;
    PacketProcessor processor(queue, "test");
    processor.configure(48000, 2);
    const auto input = tone(c.hz, 48000, 2, 48000);
    // One hundred stereo packets of 480 frames; the offset is doubled because the buffer is
    // interleaved.
    for (std::size_t at = 0; at < 48000; at += 480) {
      processor.process(input.data() + 2 * at, 480);
    }
    // The first 1600 outputs, a tenth of a second at 16 kHz, are skipped while the filter settles;
    // 0.5 / sqrt 2 is the RMS of the 0.5-amplitude input tone, so a gain of 1 means an unchanged
    // level.
    const double gain = rms(drain(queue), 1600) / (0.5 / std::sqrt(2.0));
    EXPECT_GE(gain, c.minGain);
    EXPECT_LE(gain, c.maxGain);
  }
}

TEST(PacketProcessor, FilterSettlesTinyValuesToExactZero) {
  // A constant below 1e-15 settles to exactly 0 rather than into denormals;
  // one above it passes the unit-gain filter unchanged.
  struct Case {
    float level;
    bool zero;
  };
  for (const Case c : {Case{5e-16f, true}, Case{4e-15f, false}}) {
    SCOPED_TRACE(c.level);
    FrameQueue queue;
    PacketProcessor processor(queue, "test");
    processor.configure(48000, 1);
    // A full second at 48 kHz gives the filter a long run of constant input before its last output
    // is read.
    const std::vector<float> input(48000, c.level);
    processor.process(input.data(), input.size());
    const auto out = drain(queue);
    ASSERT_FALSE(out.empty());
    if (c.zero) {
      EXPECT_EQ(out.back(), 0.0f);
    } else {
      EXPECT_NEAR(out.back(), c.level, c.level * 1e-3);
    }
  }
}

TEST(PacketProcessor, SilentPacketsKeepTheTimeline) {
  FrameQueue queue;
  PacketProcessor processor(queue, "test");
  processor.configure(48000, 2);
  const auto speech = tone(300, 48000, 2, 480);
  for (int p = 0; p < 64; ++p) {
    // Every odd packet is a null pointer for 480 frames; it still moves the stream on, so 64
    // packets at 48 kHz give 64 × 160 outputs, the same as 64 full packets.
    processor.process(p % 2 == 0 ? speech.data() : nullptr, 480);
  }
  EXPECT_EQ(queue.size() * kFrameSamples + processor.pendingSamples(), 64u * 160u);
}

TEST(PacketProcessor, UnusablePacketsProduceNothingAndWarnOncePerCause) {
  struct Case {
    int rate;
    int channels;
    std::size_t frames;
    const char* warning;
  };
  const Case cases[] = {
      {0, 2, 480, "capture packets ignored - sample rate is 0"},
      {-44100, 2, 480, "capture packets ignored - sample rate is 0"},
      {48000, 0, 480, "capture packets ignored - no channels"},
      {48000, 2, 0, "capture packet ignored - no frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    test::LogCapture log;
    FrameQueue queue;
    PacketProcessor processor(queue, "pulseCapture");
    processor.configure(c.rate, c.channels);
    // 4096 floats cover the largest call below, 1024 mono frames.
    const std::vector<float> packet(4096, 0.25f);
    for (int p = 0; p < 50; ++p) {
      processor.process(packet.data(), c.frames);
    }
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(processor.pendingSamples(), 0u);
    // Fifty packets with the same fault give one warning for that cause and no other warning.
    EXPECT_EQ(log.count({"WARN", "pulseCapture", c.warning}), 1u);
    EXPECT_EQ(log.count({"WARN"}), 1u);

    // A usable device afterwards works as usual, and a bad one warns again.
    processor.configure(16000, 1);
    // At 16 kHz mono, 1024 frames give 1023 outputs because the first sample becomes the tail,
    // which is enough for one frame.
    processor.process(packet.data(), 1024);
    EXPECT_EQ(queue.size(), 1u);
    // After a usable configuration, the same bad format warns again, so the once-per-cause limit
    // does not last across configurations.
    processor.configure(c.rate, c.channels);
    processor.process(packet.data(), c.frames);
    EXPECT_EQ(log.count({"WARN", c.warning}), 2u);
  }
}

}  // namespace
}  // namespace velquarin::audio
