#include "audio/span_gate.h"

#include <gtest/gtest.h>

#include <climits>

#include "gate_test_frames.h"

namespace velquarin::audio {
namespace {

using test::frameNumbers;
using test::numberedFrame;
using test::probabilities;
using test::range;

struct Emitted {
  int atFrame;  // number of the frame whose push returned the span
  std::int64_t leadSilenceMs;
  std::vector<int> frames;
  std::size_t samples;
};

std::vector<Emitted> run(SpanGate& gate, const std::string& pattern, int firstNumber = 0) {
  std::vector<Emitted> out;
  int number = firstNumber;
  for (float p : probabilities(pattern)) {
    const auto frame = numberedFrame(number);
    if (auto span = gate.push(frame.data(), frame.size(), p)) {
      out.push_back({number, span->leadSilenceMs, frameNumbers(span->samples), span->samples.size()});
    }
    ++number;
  }
  return out;
}

TEST(SpanGate, ClampsAndDerivedCounts) {
  struct Case {
    VadSettings in;
    float threshold;
    int preRoll, silence, minSpeech, maxSpan;
    int silenceFrames, minSpeechFrames;
    std::size_t slots, maxSpanSamples;
  };
  // clang-format off
  const Case cases[] = {
      {{}, 0.5f, 240, 400, 64, 25000, 13, 2, 8, 400000},
      {{3.0f, 0, 0, 0, 10}, 1.0f, 0, 32, 0, 1000, 1, 1, 0, 16000},
      {{-0.5f, -5, -100, -1, -1}, 0.0f, 0, 32, 0, 1000, 1, 1, 0, 16000},
      {{0.3f, 33, 33, 33, 1001}, 0.3f, 33, 33, 33, 1001, 2, 2, 2, 16016},
      // The largest settings the file can hold: counts stay positive (64-bit arithmetic).
      {{0.5f, 1000, INT_MAX, INT_MAX, INT_MAX}, 0.5f, 1000, INT_MAX, INT_MAX, INT_MAX, 67108864, 67108864, 32,
       static_cast<std::size_t>(INT_MAX) * 16},
  };
  // clang-format on
  for (const auto& c : cases) {
    SpanGate gate;
    gate.configure(c.in);
    const auto& s = gate.settings();
    EXPECT_EQ(s.speechThreshold, c.threshold);
    EXPECT_EQ(s.preRollMs, c.preRoll);
    EXPECT_EQ(s.silenceMs, c.silence);
    EXPECT_EQ(s.minSpeechMs, c.minSpeech);
    EXPECT_EQ(s.maxSpanMs, c.maxSpan);
    EXPECT_EQ(gate.counts().silenceFrames, c.silenceFrames);
    EXPECT_EQ(gate.counts().minSpeechFrames, c.minSpeechFrames);
    EXPECT_EQ(gate.counts().preRollSlots, c.slots);
    EXPECT_EQ(gate.counts().maxSpanSamples, c.maxSpanSamples);
  }
  VadSettings nan;
  nan.speechThreshold = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(clampVadSettings(nan).speechThreshold, 1.0f);
}

TEST(SpanGate, WordAfterFullPreRollIsOneSpan) {
  SpanGate gate;
  // Frames 0..9 idle (8 stay in the ring, 2 fall out), 3 speech, 13 quiet.
  const auto spans = run(gate, "10. 3s 13.");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].atFrame, 25);
  EXPECT_EQ(spans[0].leadSilenceMs, 2 * 32);
  EXPECT_EQ(spans[0].frames, range(2, 25));
  EXPECT_EQ(spans[0].samples, 12288u);
}

TEST(SpanGate, ShortBurstIsDroppedAndCountsAsSilence) {
  SpanGate gate;
  // 10 idle (2 fall out), 1 speech + 13 quiet dropped (8 + 1 + 13 = 22 frames),
  // then 5 more idle frames fall out before the next word.
  const auto spans = run(gate, "10. s 13. 13. 2s 13.");
  ASSERT_EQ(spans.size(), 1u);
  // Lead: 2 fallen out + 22 dropped + 5 fallen out of the refilled ring.
  EXPECT_EQ(spans[0].leadSilenceMs, (2 + 22 + 5) * 32);
  EXPECT_EQ(spans[0].frames, range(29, 51));
}

TEST(SpanGate, QuietInsideASpanAndSpeechCounting) {
  SpanGate gate;
  // Two speech frames separated by 12 quiet frames stay one span; speech
  // frames need not be consecutive to reach minSpeechFrames.
  auto spans = run(gate, "s 12. s 13.");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].frames, range(0, 26));
  EXPECT_EQ(spans[0].leadSilenceMs, 0);
  // Scores of -1 (no model) are quiet.
  gate.reset();
  EXPECT_TRUE(run(gate, "40x").empty());
  EXPECT_EQ(gate.idleFrames(), 32u);
}

TEST(SpanGate, MaxSpanCutsOnSpeechAndContinuesWithoutLead) {
  VadSettings settings;
  settings.maxSpanMs = 1000;  // 16000 samples = 31.25 frames
  SpanGate gate;
  gate.configure(settings);
  const auto spans = run(gate, "8. 40s 13.");
  ASSERT_EQ(spans.size(), 2u);
  // 8 pre-roll + 24 speech = 32 frames reach 16000 samples on frame 31.
  EXPECT_EQ(spans[0].atFrame, 31);
  EXPECT_EQ(spans[0].frames, range(0, 31));
  EXPECT_EQ(spans[1].leadSilenceMs, 0);
  EXPECT_EQ(spans[1].frames, range(32, 60));  // no pre-roll; closing silence beyond the limit is kept
}

TEST(SpanGate, QuietFramesNeverCutASpan) {
  VadSettings settings;
  settings.maxSpanMs = 1000;
  settings.silenceMs = 2000;  // 63 frames of closing silence
  SpanGate gate;
  gate.configure(settings);
  const auto spans = run(gate, "2s 63.");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].frames.size(), 65u);
  EXPECT_GT(spans[0].samples, gate.counts().maxSpanSamples);
}

TEST(SpanGate, NoPreRollAndLeadAfterReset) {
  VadSettings settings;
  settings.preRollMs = 0;
  SpanGate gate;
  gate.configure(settings);
  auto spans = run(gate, "5. 2s 13.");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].leadSilenceMs, 5 * 32);
  EXPECT_EQ(spans[0].frames, range(5, 19));

  SpanGate defaults;
  run(defaults, "20. s");  // a span is open
  defaults.reset();
  spans = run(defaults, "3. 2s 13.", 100);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].leadSilenceMs, 0);  // nothing fell out of the emptied ring
  EXPECT_EQ(spans[0].frames, range(100, 117));
}

TEST(SpanGate, TimelineOfSpansRebuildsTheStream) {
  SpanGate gate;
  const std::string pattern = "20. 3s 13. 30. 5s 4. 2s 13. 7. s 13. 50. 2s 13.";
  const auto spans = run(gate, pattern);
  ASSERT_EQ(spans.size(), 3u);
  std::int64_t frame = 0;
  for (const auto& s : spans) {
    frame += s.leadSilenceMs / 32;
    EXPECT_EQ(s.frames.front(), frame);
    frame += static_cast<std::int64_t>(s.frames.size());
  }
}

TEST(SpanGate, IgnoresEmptyFrames) {
  SpanGate gate;
  EXPECT_FALSE(gate.push(nullptr, 512, 0.9f));
  const float sample = 0;
  EXPECT_FALSE(gate.push(&sample, 0, 0.9f));
  EXPECT_EQ(gate.idleFrames(), 0u);
}

}  // namespace
}  // namespace velquarin::audio
