/*
 * These tests cover formatMetricsRow, which writes one comma-separated row per utterance, and
 * formatTranscriptLine, which writes a tab-separated line. The row's columns are the timestamp,
 * audio and lead-silence milliseconds, spans, peak and RMS in dBFS to two decimals, engine, model,
 * language ("auto" when empty), engine milliseconds, average log probability to four decimals, the
 * byte length of the typed text and the outcome. AudioLevels keeps a running peak and sum so that
 * RMS does not depend on how the audio is split.
 */
#include "app/utterance_metrics.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <vector>

namespace velquarin::app {
namespace {

UtteranceMetrics typedUtterance() {
  UtteranceMetrics m;
  m.peakDbfs = -3.14159;
  m.rmsDbfs = -20.5;
  m.audioMs = 3000;
  m.leadSilenceMs = 900;
  m.spans = 2;
  m.engineMs = 412;
  m.avgLogProb = -0.25f;
  m.engine = "whisperCpp";
  m.model = "ggml-small.bin";
  m.raw = "hello world";
  m.typed = "(1) Hello world";
  m.outcome = "typed";
  return m;
}

TEST(UtteranceMetrics, RowHasTheHeaderColumnsAndAutoForAnEmptyLanguage) {
  // The peak -3.14159 prints as -3.14, and 15 is the byte length of "(1) Hello world".
  const std::string row = formatMetricsRow(typedUtterance(), "2026-01-31T09:05:07.042Z");
  EXPECT_EQ(row,
            "2026-01-31T09:05:07.042Z,3000,900,2,-3.14,-20.50,whisperCpp,ggml-small.bin,auto,412,-0.2500,15,typed");
}

TEST(UtteranceMetrics, SilenceReadsMinus180AndNumbersUseAPointInAnyLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale's result may be overwritten by the next call, so the old name is copied before the
  // locale is changed.
  const std::string saved = old ? old : "C";
  // scripts/install-deps makes this locale; without it the test proves nothing.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  UtteranceMetrics m;
  // Zero amplitude gives -180 dBFS rather than negative infinity.
  m.peakDbfs = toDbfs(0);
  m.rmsDbfs = toDbfs(0);
  m.engine = "groq";
  m.language = "pt";
  m.outcome = "empty";
  EXPECT_EQ(formatMetricsRow(m, "T"), "T,0,0,0,-180.00,-180.00,groq,,pt,0,0.0000,0,empty");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// Both roads measure their audio with AudioLevels: the batch road a phrase at
// once, the live road chunk by chunk as it streams.
TEST(AudioLevels, PeakIsTheLargestMagnitudeAndRmsIsOverEverySampleHoweverItArrives) {
  const std::vector<float> audio = {0.5f, -0.75f, 0.25f, 0.0f};
  const double rms = std::sqrt((0.25 + 0.5625 + 0.0625) / 4);
  // Splits of 0 and of the full size make one of the two add calls empty, which must not change
  // the result.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{3}, audio.size()}) {
    AudioLevels levels;
    levels.add(audio.data(), split);
    levels.add(audio.data() + split, audio.size() - split);
    EXPECT_DOUBLE_EQ(levels.peak, 0.75) << split;
    EXPECT_DOUBLE_EQ(levels.rms(), rms) << split;
    EXPECT_EQ(levels.samples, audio.size()) << split;
  }
  // No audio is silence, never a division by zero.
  EXPECT_EQ(AudioLevels().rms(), 0.0);
}

TEST(UtteranceMetrics, AnOverlongRowIsCutAt511Bytes) {
  UtteranceMetrics m = typedUtterance();
  m.model = std::string(600, 'm');
  // A 600-byte model name pushes the row past the cap, so it is cut to exactly 511 bytes.
  EXPECT_EQ(formatMetricsRow(m, "T").size(), 511u);
}

TEST(UtteranceMetrics, TranscriptLineHasTheArrowOnlyWhenTheTypedTextDiffers) {
  UtteranceMetrics m = typedUtterance();
  // The arrow and the typed text appear only when the typed text is non-empty and differs from the
  // raw text.
  EXPECT_EQ(formatTranscriptLine(m, "T"), "T\ttyped\thello world\t\u2192\t(1) Hello world");
  m.typed = m.raw;
  EXPECT_EQ(formatTranscriptLine(m, "T"), "T\ttyped\thello world");
  m.typed.clear();
  m.outcome = "low confidence";
  EXPECT_EQ(formatTranscriptLine(m, "T"), "T\tlow confidence\thello world");
}

}  // namespace
}  // namespace velquarin::app
