#include "app/live_audio_ledger.h"

#include <gtest/gtest.h>

#include <vector>

namespace velquarin::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void stream(LiveAudioLedger& ledger, std::size_t count, float level) {
  const std::vector<float> samples(count, level);
  ledger.addSamples(samples.data(), samples.size());
}

TEST(LiveAudioLedger, AnUtteranceReportsTheAudioOfItsSpan) {
  LiveAudioLedger ledger;
  const Clock::time_point closedAt{5s};
  ledger.spanStarted(640);
  stream(ledger, 8000, 0.5f);
  stream(ledger, 8000, -0.25f);
  ledger.spanClosed(closedAt);
  const auto record = ledger.takeFinished();
  EXPECT_EQ(record.samples, 16000u);
  EXPECT_DOUBLE_EQ(record.peak, 0.5);
  EXPECT_DOUBLE_EQ(record.sumSquares, 8000 * 0.25 + 8000 * 0.0625);
  EXPECT_EQ(record.leadSilenceMs, 640);
  EXPECT_EQ(record.spans, 1);
  EXPECT_TRUE(record.spanClosed);
  EXPECT_EQ(record.spanClosedAt, closedAt);
  // Taken once: a deadline that comes after the final finds nothing.
  EXPECT_EQ(ledger.takeFinished().samples, 0u);
}

// The next span starts while the previous utterance still waits for its
// final: that utterance's row must describe its own audio, not the new span's.
TEST(LiveAudioLedger, ASpanThatStartsBeforeTheFinalDoesNotTakeThePreviousUtterancesAudio) {
  LiveAudioLedger ledger;
  ledger.spanStarted(320);
  stream(ledger, 16000, 0.5f);
  ledger.spanClosed(Clock::time_point{2s});
  ledger.spanStarted(96);  // speech again before the provider answered
  stream(ledger, 4800, 0.1f);

  const auto first = ledger.takeFinished();  // the first span's final arrives
  EXPECT_EQ(first.samples, 16000u);
  EXPECT_DOUBLE_EQ(first.peak, 0.5);
  EXPECT_EQ(first.leadSilenceMs, 320);
  EXPECT_EQ(first.spanClosedAt, Clock::time_point{2s});

  stream(ledger, 3200, 0.2f);
  ledger.spanClosed(Clock::time_point{3s});
  const auto second = ledger.takeFinished();
  EXPECT_EQ(second.samples, 8000u);
  EXPECT_FLOAT_EQ(static_cast<float>(second.peak), 0.2f);
  EXPECT_EQ(second.leadSilenceMs, 96);
  EXPECT_EQ(second.spans, 1);
}

// Two spans closed before the utterance completed (the provider's final for
// the first never came): the utterance covers both.
TEST(LiveAudioLedger, AnUtteranceOverTwoClosedSpansCoversBoth) {
  LiveAudioLedger ledger;
  ledger.spanStarted(320);
  stream(ledger, 1600, 0.5f);
  ledger.spanClosed(Clock::time_point{1s});
  ledger.spanStarted(64);
  stream(ledger, 3200, 0.75f);
  ledger.spanClosed(Clock::time_point{4s});
  const auto record = ledger.takeFinished();
  EXPECT_EQ(record.samples, 4800u);
  EXPECT_DOUBLE_EQ(record.peak, 0.75);
  EXPECT_EQ(record.spans, 2);
  EXPECT_EQ(record.leadSilenceMs, 320);
  EXPECT_EQ(record.spanClosedAt, Clock::time_point{4s});
}

TEST(LiveAudioLedger, ACompletionWhileTheOnlySpanIsStillOpenTakesNothingOfIt) {
  LiveAudioLedger ledger;
  ledger.spanStarted(0);
  stream(ledger, 512, 0.5f);
  const auto early = ledger.takeFinished();
  EXPECT_EQ(early.samples, 0u);
  EXPECT_FALSE(early.spanClosed);
  ledger.spanClosed(Clock::time_point{1s});
  EXPECT_EQ(ledger.takeFinished().samples, 512u);
}

}  // namespace
}  // namespace velquarin::app
