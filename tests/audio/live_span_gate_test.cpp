#include "audio/live_span_gate.h"

#include <gtest/gtest.h>

#include "gate_test_frames.h"

namespace velquarin::audio {
namespace {

using test::frameNumbers;
using test::numberedFrame;
using test::probabilities;
using test::range;

struct Step {
  int frame;
  std::vector<int> frames;
  bool spanStart, spanEnd;
  std::int64_t lead;
};

// Every non-empty or flagged chunk, with the number of the frame that gave it.
std::vector<Step> run(LiveSpanGate& gate, const std::string& pattern, int* emptyChunks = nullptr) {
  std::vector<Step> out;
  int number = 0;
  for (float p : probabilities(pattern)) {
    const auto frame = numberedFrame(number);
    const LiveChunk chunk = gate.push(frame.data(), frame.size(), p);
    if (chunk.samples.empty() && !chunk.spanStart && !chunk.spanEnd) {
      if (emptyChunks) ++*emptyChunks;
    } else {
      out.push_back({number, frameNumbers(chunk.samples), chunk.spanStart, chunk.spanEnd, chunk.leadSilenceMs});
    }
    ++number;
  }
  return out;
}

TEST(LiveSpanGate, HoldsUntilConfirmedThenStreams) {
  LiveSpanGate gate;
  int empty = 0;
  const auto steps = run(gate, "10. 2s 3. s 13.", &empty);
  EXPECT_EQ(empty, 11);  // ten idle frames and the first speech frame
  ASSERT_EQ(steps.size(), 1u + 3 + 1 + 13);
  EXPECT_EQ(steps[0].frame, 11);
  EXPECT_TRUE(steps[0].spanStart);
  EXPECT_FALSE(steps[0].spanEnd);
  EXPECT_EQ(steps[0].frames, range(2, 11));  // 8 pre-roll + 2 speech
  EXPECT_EQ(steps[0].lead, 2 * 32);
  for (std::size_t i = 1; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].frames, std::vector<int>{steps[i].frame});
    EXPECT_FALSE(steps[i].spanStart);
    EXPECT_EQ(steps[i].lead, 0);
    EXPECT_EQ(steps[i].spanEnd, i + 1 == steps.size()) << i;
  }
  EXPECT_EQ(steps.back().frame, 28);  // quiet frames 12..14 do not end it; 13 in a row do
}

TEST(LiveSpanGate, UnconfirmedSpanSendsNothingAndCountsAsLead) {
  LiveSpanGate gate;
  int empty = 0;
  auto steps = run(gate, "10. s 13.", &empty);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(empty, 24);
  // 2 fell out of the ring, 8 + 1 + 13 were held.
  EXPECT_EQ(gate.idleFrames(), 24u);
  const auto frame = numberedFrame(99);
  gate.push(frame.data(), frame.size(), 0.9f);
  const LiveChunk start = gate.push(frame.data(), frame.size(), 0.9f);
  EXPECT_TRUE(start.spanStart);
  EXPECT_EQ(start.leadSilenceMs, 24 * 32);
  EXPECT_EQ(start.samples.size(), 2u * 512);
}

TEST(LiveSpanGate, MinimumOfOneSpeechFrame) {
  VadSettings settings;
  settings.minSpeechMs = 0;
  LiveSpanGate gate;
  gate.configure(settings);
  const auto steps = run(gate, "3. s");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0].spanStart);
  EXPECT_EQ(steps[0].frames, range(0, 3));
}

TEST(LiveSpanGate, LengthLimitEndsTheSpan) {
  VadSettings settings;
  settings.maxSpanMs = 1000;  // 16000 samples
  LiveSpanGate gate;
  gate.configure(settings);
  const auto steps = run(gate, "8. 40s");
  // Start on frame 9 (8 pre-roll + 2 speech = 10 frames), then one frame a
  // chunk until 32 frames (16384 samples) have gone out: frame 31 ends it.
  ASSERT_GE(steps.size(), 23u);
  EXPECT_TRUE(steps[0].spanStart);
  EXPECT_EQ(steps[22].frame, 31);
  EXPECT_TRUE(steps[22].spanEnd);
  EXPECT_EQ(gate.idleFrames(), 0u);
  // The next speech frames hold again (no pre-roll, lead 0) and confirm after two.
  ASSERT_GE(steps.size(), 24u);
  EXPECT_EQ(steps[23].frame, 33);
  EXPECT_TRUE(steps[23].spanStart);
  EXPECT_EQ(steps[23].frames, range(32, 33));
  EXPECT_EQ(steps[23].lead, 0);
}

TEST(LiveSpanGate, StartAndEndInOneChunk) {
  VadSettings settings;
  settings.minSpeechMs = 2000;  // 63 frames of speech before the span is confirmed
  settings.maxSpanMs = 1000;
  LiveSpanGate gate;
  gate.configure(settings);
  const auto steps = run(gate, "63s");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0].spanStart);
  EXPECT_TRUE(steps[0].spanEnd);
  EXPECT_EQ(steps[0].frames, range(0, 62));
}

TEST(LiveSpanGate, FindsTheSameSpansAsTheBatchGate) {
  const std::string pattern = "20. 3s 13. 30. 5s 4. 2s 13. 7. s 13. 50. 2s 13. 4s";
  SpanGate batch;
  LiveSpanGate live;
  std::vector<std::vector<int>> batchSpans, liveSpans;
  std::vector<std::int64_t> batchLeads, liveLeads;
  std::vector<int> current;
  int number = 0;
  for (float p : probabilities(pattern)) {
    const auto frame = numberedFrame(number++);
    if (auto span = batch.push(frame.data(), frame.size(), p)) {
      batchSpans.push_back(frameNumbers(span->samples));
      batchLeads.push_back(span->leadSilenceMs);
    }
    LiveChunk chunk = live.push(frame.data(), frame.size(), p);
    if (chunk.spanStart) liveLeads.push_back(chunk.leadSilenceMs);
    for (int n : frameNumbers(chunk.samples)) current.push_back(n);
    if (chunk.spanEnd) liveSpans.push_back(std::exchange(current, {}));
  }
  EXPECT_EQ(liveSpans, batchSpans);
  EXPECT_EQ(liveLeads.size(), batchLeads.size() + 1);  // the last span is still streaming
  liveLeads.pop_back();
  EXPECT_EQ(liveLeads, batchLeads);
}

TEST(LiveSpanGate, ResetAndEmptyFrames) {
  LiveSpanGate gate;
  run(gate, "10. s");
  gate.reset();
  EXPECT_EQ(gate.idleFrames(), 0u);
  const auto chunk = gate.push(nullptr, 512, 0.9f);
  EXPECT_TRUE(chunk.samples.empty());
  EXPECT_FALSE(chunk.spanStart);
  const auto steps = run(gate, "2s");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].frames, range(0, 1));  // no pre-roll kept across the reset
}

}  // namespace
}  // namespace velquarin::audio
