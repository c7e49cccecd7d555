/*
 * Checks how PhraseGrouper joins speech spans, each a lead silence in milliseconds plus its 16 kHz
 * samples, into phrases. push returns a phrase once a span closes the pending one, flush hands
 * over whatever is pending, and configure or reset drop it. The tests pin the clamping of
 * settings, the zero fill for silence between spans and the limits on span count and length.
 */
#include "audio/phrase_grouper.h"

#include <gtest/gtest.h>

#include <climits>

namespace velquarin::audio {
namespace {

// Builds a span of samples copies of value after leadMs of silence.
Span span(std::int64_t leadMs, std::size_t samples, float value = 1.0f) {
  return Span{leadMs, std::vector<float>(samples, value)};
}

TEST(PhraseGrouper, ClampsAndLimitIn64Bits) {
  PhraseGrouper grouper;
  // The default limit is 15 s at 16 samples per millisecond.
  EXPECT_EQ(grouper.maxPhraseSamples(), 240000u);
  grouper.configure({false, 0, 10, 0, -5});
  EXPECT_EQ(grouper.settings().cutSilenceMs, 1);
  EXPECT_EQ(grouper.settings().maxPhraseMs, 1000);
  EXPECT_EQ(grouper.settings().maxSpans, 1);
  EXPECT_EQ(grouper.settings().liveEndpointingMs, 0);
  EXPECT_EQ(grouper.maxPhraseSamples(), 16000u);
  // INT_MAX milliseconds times 16 does not fit in an int, so the expected value is computed in
  // size_t.
  grouper.configure({false, INT_MAX, INT_MAX, INT_MAX, INT_MAX});
  EXPECT_EQ(grouper.maxPhraseSamples(), static_cast<std::size_t>(INT_MAX) * 16);
}

TEST(PhraseGrouper, JoinsSpansWithSilenceAsZeros) {
  PhraseGrouper grouper;
  EXPECT_FALSE(grouper.push(span(9000, 100, 1.0f)));
  EXPECT_FALSE(grouper.push(span(300, 100, 2.0f)));
  EXPECT_FALSE(grouper.push(span(500, 100, 3.0f)));
  ASSERT_TRUE(grouper.hasPending());
  auto phrase = grouper.push(span(700, 50, 4.0f));  // exactly the cut: "at least"
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->spans, 3);
  EXPECT_EQ(phrase->leadSilenceMs, 9000);
  // The first span's lead becomes the phrase's lead, and later leads become zeros at 16 per ms:
  // 300 ms gives 4800 and 500 ms gives 8000.
  ASSERT_EQ(phrase->samples.size(), 100u + 4800 + 100 + 8000 + 100);
  EXPECT_EQ(phrase->samples[99], 1.0f);
  EXPECT_EQ(phrase->samples[100], 0.0f);
  EXPECT_EQ(phrase->samples[4899], 0.0f);
  EXPECT_EQ(phrase->samples[4900], 2.0f);
  // Index 13000 is 100 + 4800 + 100 + 8000, the first sample of the third span.
  EXPECT_EQ(phrase->samples[5000 + 8000], 3.0f);
  // The cutting span is pending on its own.
  auto rest = grouper.flush();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->spans, 1);
  EXPECT_EQ(rest->leadSilenceMs, 700);
  EXPECT_EQ(rest->samples.size(), 50u);
  EXPECT_FALSE(grouper.flush());
  EXPECT_FALSE(grouper.hasPending());
}

TEST(PhraseGrouper, ClosesAtSpanCountAndLength) {
  PhraseGrouper grouper;
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(grouper.push(span(10, 10))) << i;
  auto phrase = grouper.push(span(10, 10));
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->spans, 20);
  EXPECT_FALSE(grouper.hasPending());

  // Length: a first span over the limit is held; the next close span ends it.
  EXPECT_FALSE(grouper.push(span(0, 300000)));
  phrase = grouper.push(span(0, 1));
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->spans, 2);
  EXPECT_EQ(phrase->samples.size(), 300001u);

  // Reaching the length exactly also closes.
  EXPECT_FALSE(grouper.push(span(0, 120000)));
  EXPECT_FALSE(grouper.push(span(0, 100000)));
  // 1000 / 1000 is a lead of 1 ms, or 16 zeros, so 120000 + 100000 + 16 + 19984 reach the limit
  // exactly.
  phrase = grouper.push(span(1000 / 1000, 19984));  // 16 zero samples + 19984 = 240000
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->samples.size(), 240000u);
}

TEST(PhraseGrouper, PerSpanAndSingleSpanLimit) {
  PhraseGrouper grouper;
  grouper.configure({true, 700, 15000, 20, 400});
  // With the first setting true, each span comes back at once as a phrase of its own, whatever its
  // lead.
  for (std::int64_t lead : {0, 100, 5000}) {
    auto phrase = grouper.push(span(lead, 7));
    ASSERT_TRUE(phrase);
    EXPECT_EQ(phrase->spans, 1);
    EXPECT_EQ(phrase->leadSilenceMs, lead);
    EXPECT_FALSE(grouper.hasPending());
  }
  grouper.configure({false, 700, 15000, 1, 400});
  EXPECT_FALSE(grouper.push(span(0, 7)));
  auto phrase = grouper.push(span(100, 7));
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->spans, 2);
  // The 100 ms lead between the two spans becomes 1600 zeros.
  EXPECT_EQ(phrase->samples.size(), 7u + 1600 + 7);
}

TEST(PhraseGrouper, ConfigureAndResetDropThePending) {
  PhraseGrouper grouper;
  grouper.push(span(0, 7));
  grouper.configure({});
  EXPECT_FALSE(grouper.hasPending());
  grouper.push(span(0, 7));
  grouper.reset();
  EXPECT_FALSE(grouper.flush());
}

}  // namespace
}  // namespace velquarin::audio
