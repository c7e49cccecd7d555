#include "audio/live_result_merger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velquarin::audio {
namespace {

stt::LiveResult final(std::string text, std::int64_t startMs = 0, bool speechFinal = false, bool fromFinalize = false) {
  stt::LiveResult r;
  r.text = std::move(text);
  r.final = true;
  r.speechFinal = speechFinal;
  r.fromFinalize = fromFinalize;
  r.startMs = startMs;
  return r;
}

TEST(LiveResultMerger, PiecesJoinAndRepeatsAreDropped) {
  LiveResultMerger merger;
  auto m = merger.merge(final("hello", 1000));
  EXPECT_TRUE(m.hasPiece);
  EXPECT_TRUE(m.firstPiece);
  EXPECT_EQ(m.piece, "hello");
  EXPECT_FALSE(m.utteranceDone);

  m = merger.merge(final("hello", 1030));
  EXPECT_TRUE(m.duplicate);
  EXPECT_FALSE(m.hasPiece);
  m = merger.merge(final("hello", 970));
  EXPECT_TRUE(m.duplicate);

  m = merger.merge(final("hello", 1081));  // 81 ms after the last accepted (1000)
  EXPECT_TRUE(m.hasPiece);
  EXPECT_FALSE(m.firstPiece);
  m = merger.merge(final("hellO", 1081));  // differs by one character
  EXPECT_TRUE(m.hasPiece);

  merger.noteSpanClosed();
  m = merger.merge(final("", 0, true));
  EXPECT_TRUE(m.utteranceDone);
  EXPECT_EQ(m.utteranceText, "hello hello hellO");
  EXPECT_TRUE(m.utteranceHasText);
  EXPECT_EQ(m.spanSeq, 1);
}

TEST(LiveResultMerger, InterimsAreIgnoredAndZeroTimesRepeat) {
  LiveResultMerger merger;
  stt::LiveResult interim;
  interim.text = "hel";
  const auto m = merger.merge(interim);
  EXPECT_FALSE(m.hasPiece);
  EXPECT_FALSE(m.duplicate);
  EXPECT_TRUE(merger.merge(final("same")).hasPiece);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(merger.merge(final("same")).duplicate);
  EXPECT_TRUE(merger.merge(final("other")).hasPiece);
  EXPECT_TRUE(merger.merge(final("same")).hasPiece);  // only the last piece counts as a repeat
}

TEST(LiveResultMerger, AFinalFromANewerConnectionIsNeverARepeat) {
  LiveResultMerger merger;
  for (std::uint64_t connection = 1; connection <= 3; ++connection) {
    auto r = final("Yes.", 240);
    r.connection = connection;
    EXPECT_TRUE(merger.merge(r).hasPiece) << connection;
    EXPECT_TRUE(merger.merge(r).duplicate) << connection;  // still a repeat on its own connection
  }
}

TEST(LiveResultMerger, CompletionRules) {
  LiveResultMerger merger;
  // speechFinal before any span closed: piece, not done.
  auto m = merger.merge(final("one", 0, true));
  EXPECT_TRUE(m.hasPiece);
  EXPECT_FALSE(m.utteranceDone);
  EXPECT_EQ(merger.noteSpanClosed(), 1);
  m = merger.merge(final("two", 500, true));
  EXPECT_TRUE(m.utteranceDone);
  EXPECT_EQ(m.utteranceText, "one two");
  EXPECT_EQ(m.spanSeq, 1);

  // fromFinalize completes without an awaited span, even empty.
  m = merger.merge(final("", 0, false, true));
  EXPECT_TRUE(m.utteranceDone);
  EXPECT_FALSE(m.utteranceHasText);
  EXPECT_EQ(m.utteranceText, "");

  // The first piece after a completed utterance is a first piece again.
  m = merger.merge(final("three", 2000));
  EXPECT_TRUE(m.firstPiece);
}

TEST(LiveResultMerger, DeadlinesAndDuplicateFinalize) {
  LiveResultMerger merger;
  merger.merge(final("word", 100));
  const auto first = merger.noteSpanClosed();
  // A repeat that answers finalize reports only the duplicate...
  auto m = merger.merge(final("word", 120, false, true));
  EXPECT_TRUE(m.duplicate);
  EXPECT_FALSE(m.utteranceDone);
  // ...and a newer span voids the older deadline.
  const auto second = merger.noteSpanClosed();
  EXPECT_FALSE(merger.takeIfCurrent(first).utteranceDone);
  m = merger.takeIfCurrent(second);
  EXPECT_TRUE(m.utteranceDone);
  EXPECT_EQ(m.utteranceText, "word");
  EXPECT_EQ(m.spanSeq, 2);
  EXPECT_FALSE(merger.takeIfCurrent(second).utteranceDone);  // already completed
}

TEST(LiveResultMerger, ExtremeTimesDoNotOverflowTheRepeatTest) {
  LiveResultMerger merger;
  merger.merge(final("x", std::numeric_limits<std::int64_t>::min()));
  EXPECT_TRUE(merger.merge(final("x", std::numeric_limits<std::int64_t>::max())).hasPiece);
  EXPECT_TRUE(merger.merge(final("x", std::numeric_limits<std::int64_t>::max() - 50)).duplicate);
}

}  // namespace
}  // namespace velquarin::audio
