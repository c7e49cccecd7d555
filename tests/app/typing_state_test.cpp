/*
 * These tests cover the free functions that keep a TypingState. updateTypingContext joins texts
 * typed into one window with a space and starts over when the window id changes. The context is
 * trimmed to at most kTypingContextBytes, cut at a word start where there is a blank and never
 * inside a UTF-8 character. priorContextFor returns the context before the latest text. The
 * remaining helpers count and cut text in characters, not bytes: eraseCount, leadingCharacters,
 * charactersPast, replaceLastTyped, and eraseFromLastTyped, which removes the suffix before the
 * text.
 */
#include "app/typing_state.h"

#include <gtest/gtest.h>

namespace velquarin::app {
namespace {

TEST(TypingState, ContextJoinsTextsOfOneWindowAndANewWindowStartsAfresh) {
  TypingState state;
  // The third argument is the window id; the same id (7) joins texts, and a different one (9)
  // starts the context afresh.
  updateTypingContext(state, "first one", 7);
  EXPECT_EQ(priorContextFor(state, "first one"), "");
  updateTypingContext(state, "second", 7);
  EXPECT_EQ(state.typingContext, "first one second");
  EXPECT_EQ(priorContextFor(state, "second"), "first one");
  EXPECT_EQ(state.lastTyped, "second");
  updateTypingContext(state, "elsewhere", 9);
  EXPECT_EQ(state.typingContext, "elsewhere");
  EXPECT_EQ(priorContextFor(state, "elsewhere"), "");
}

TEST(TypingState, ALongContextKeepsItsLastThousandBytesFromAWordStart) {
  TypingState state;
  // 120 words of 9 bytes plus 119 joining spaces make 1199 bytes, so the cut falls after a blank,
  // leaving fewer than 1000 bytes that begin with a whole word.
  for (int i = 0; i < 120; ++i) updateTypingContext(state, "word12345", 1);  // 1199 bytes
  EXPECT_LT(state.typingContext.size(), kTypingContextBytes);
  EXPECT_EQ(state.typingContext.substr(0, 10), "word12345 ");
}

TEST(TypingState, AContextWithoutBlanksKeepsTheLastThousandBytes) {
  TypingState state;
  // With no blank to cut at, exactly the last 1000 bytes are kept.
  updateTypingContext(state, std::string(1200, 'a'), 1);
  EXPECT_EQ(state.typingContext, std::string(1000, 'a'));
}

// A cut inside a two- or three-byte character would send the rewrite
// service a broken UTF-8 text.
TEST(TypingState, TheCutNeverSplitsACharacter) {
  for (const std::string ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
    TypingState state;
    std::string text;
    while (text.size() < 1500) text += ch;
    updateTypingContext(state, text, 1);
    const std::string& context = state.typingContext;
    ASSERT_FALSE(context.empty());
    EXPECT_LE(context.size(), kTypingContextBytes);
    // The cut drops less than one character below the limit, the size is a whole number of
    // characters, and the context starts on a character boundary.
    EXPECT_GT(context.size(), kTypingContextBytes - ch.size());
    EXPECT_EQ(context.size() % ch.size(), 0u) << ch;
    EXPECT_EQ(context.substr(0, ch.size()), ch);
  }
}

TEST(TypingState, ACorrectionReplacesTheEndOfTheContext) {
  TypingState state;
  updateTypingContext(state, "one", 1);
  updateTypingContext(state, "too", 1);
  replaceLastTyped(state, "two");
  EXPECT_EQ(state.typingContext, "one two");
  EXPECT_EQ(state.lastTyped, "two");
}

TEST(TypingState, EraseCountIsOneKeystrokePerCharacter) {
  EXPECT_EQ(eraseCount("abc"), 3u);
  // The two accented letters take two bytes each: five bytes, but three characters.
  EXPECT_EQ(eraseCount("\u00e9t\u00e9"), 3u);
  EXPECT_EQ(eraseCount("\U0001F600. "), 3u);  // one BackSpace for the emoji, not two
  EXPECT_EQ(eraseCount(""), 0u);
  // No key types a control character: nothing of it is in the window to erase.
  EXPECT_EQ(eraseCount("a\x1B"
                       "b\x07"),
            2u);
}

TEST(TypingState, TheLeadingPartOfATextIsCutAtCharacters) {
  EXPECT_EQ(leadingCharacters("caf\u00e9 ok", 4), "caf\u00e9");
  EXPECT_EQ(leadingCharacters("\U0001F600x", 1), "\U0001F600");
  EXPECT_EQ(leadingCharacters("ab", 5), "ab");
  EXPECT_EQ(leadingCharacters("ab", 0), "");
  // This counts the characters left after the prefix's length, floored at zero: 5 - 2 = 3, 1 - 2
  // gives 0, and 3 - 2 characters of "éé" gives 1.
  EXPECT_EQ(charactersPast(5, "> "), 3u);
  EXPECT_EQ(charactersPast(1, "> "), 0u);
  EXPECT_EQ(charactersPast(3, "\u00e9\u00e9"), 1u);
}

// An erase that stopped short leaves the record of what is still in the
// window: the suffix goes first, then the end of the text.
TEST(TypingState, AShortEraseLeavesTheRestOfTheTextRecorded) {
  struct Case {
    std::size_t keys;
    std::string lastTyped;
    std::string lastSuffix;
    std::string context;
  };
  // The two suffix keys go first; 6 keys also remove " two", and 10 remove all 8 characters of
  // "café two", leaving "one " in the context.
  const std::vector<Case> cases = {
      {0, "caf\u00e9 two", ". ", "one caf\u00e9 two"},
      {1, "caf\u00e9 two", ".", "one caf\u00e9 two"},
      {2, "caf\u00e9 two", "", "one caf\u00e9 two"},
      {6, "caf\u00e9", "", "one caf\u00e9"},
      {10, "", "", "one "},
  };
  for (const Case& c : cases) {
    TypingState state;
    updateTypingContext(state, "one", 1);
    updateTypingContext(state, "caf\u00e9 two", 1);
    state.lastSuffix = ". ";
    eraseFromLastTyped(state, c.keys);
    EXPECT_EQ(state.lastTyped, c.lastTyped) << c.keys;
    EXPECT_EQ(state.lastSuffix, c.lastSuffix) << c.keys;
    EXPECT_EQ(state.typingContext, c.context) << c.keys;
  }
}

}  // namespace
}  // namespace velquarin::app
