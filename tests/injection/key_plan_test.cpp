/*
 * Checks how text is planned as key presses. keySymbolFor maps one code point to a keysym, or to
 * kNoKeySymbol when no key should type it, and keySymbolsFor does the same for each decoded
 * character. charactersTypedBy and typedKeyCount relate the keys sent to the characters they
 * cover. planKeyChunks splits a keysym sequence into chunks: each chunk binds spare keycodes to
 * keysyms and then presses keycodes. The local replay helper plays those chunks against a
 * simulated keymap, so a test can compare what would be typed with the input.
 */
#include "injection/key_plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/text.h"

namespace velquarin::injection {
namespace {

// The table shows the rule. Code points below 0x100 keep their value, including the no-break space
// at 0xA0. From 0x100 up the keysym is 0x1000000 plus the code point, so U+2014 gives 0x1002014.
// Tab and both line-break characters get named keys. ESC, DEL, the C1 range and NUL get no key.
TEST(KeyPlanTest, KeysymsFollowTheCodePoint) {
  struct Case {
    char32_t codePoint;
    KeySymbol expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {U'a', 0x61},           {U' ', 0x20},           {U'~', 0x7E},
      {U'\u00E1', 0xE1},      {U'\u00FF', 0xFF},      {U'\u00A0', 0xA0},
      {U'\u0100', 0x1000100}, {U'\u2014', 0x1002014}, {U'\u65E5', 0x10065E5},
      {U'\U0001F600', 0x101F600},
      {U'\t', kTabKeySymbol}, {U'\n', kReturnKeySymbol}, {U'\r', kReturnKeySymbol},
      {U'\x1B', kNoKeySymbol}, {U'\x7F', kNoKeySymbol}, {U'\u009B', kNoKeySymbol},
      {U'\0', kNoKeySymbol},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The code point is printed in hex so a failure shows which case broke.
    EXPECT_EQ(keySymbolFor(c.codePoint), c.expected) << std::hex << static_cast<std::uint32_t>(c.codePoint);
  }
}

TEST(KeyPlanTest, OneKeyPerCharacterNeverPerUtf16Unit) {
  const std::string text = "a😀é";
  const auto keySymbols = keySymbolsFor(text);
  // Keys are counted per decoded code point, so the four-byte emoji is a single keysym.
  ASSERT_EQ(keySymbols.size(), core::codePointCount(text));
  EXPECT_EQ(keySymbols, (std::vector<KeySymbol>{0x61, 0x101F600, 0xE9}));
  // Malformed input types the replacement character it decodes to.
  EXPECT_EQ(keySymbolsFor("\xC3("), (std::vector<KeySymbol>{0x100FFFD, 0x28}));
  // Characters without a key are dropped rather than given a placeholder, so a text made only of
  // controls plans no keys at all.
  EXPECT_TRUE(keySymbolsFor("\x1B\x07").empty());
}

// Keeps one keycode-to-keysym map across all chunks and never clears it. Each chunk first applies
// its bindings, then looks up each press. map::at throws on a keycode that was never bound, so a
// plan that presses an unbound key fails with an exception.
std::vector<KeySymbol> replay(const std::vector<KeyChunk>& chunks) {
  std::vector<KeySymbol> typed;
  std::map<int, KeySymbol> keyboard;
  for (const auto& chunk : chunks) {
    for (const auto& [keycode, keySymbol] : chunk.bindings) keyboard[keycode] = keySymbol;
    for (int keycode : chunk.presses) typed.push_back(keyboard.at(keycode));
  }
  return typed;
}

// What a caller may erase after a text went out part way: the characters
// the keys sent cover, and one BackSpace for each of them that a key typed.
TEST(KeyPlanTest, KeysSentCoverALeadingPartOfTheText) {
  struct Case {
    std::string text;
    std::size_t keys;
    std::size_t characters;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"abc", 0, 0},      {"abc", 2, 2},  {"abc", 3, 3},          {"abc", 9, 3},
      {"a😀é", 2, 2},     {"", 0, 0},     {"a\x1B" "b", 1, 2},    {"a\x1B" "b", 2, 3},
      {"\x1B\x07", 0, 2}, {"\x1B" "ab", 0, 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The cases show how the count walks the text. It spends one key on each keyed character and
    // takes keyless characters for free. It stops before the first keyed character that no key is
    // left for. So "a\x1Bb" with 1 key covers 'a' and ESC, which is 2, and "\x1Bab" with 0 keys
    // covers only the ESC. Extra keys are clamped: "abc" with 9 keys is 3.
    EXPECT_EQ(charactersTypedBy(c.text, c.keys), c.characters) << c.text << " keys=" << c.keys;
  }
  EXPECT_EQ(typedKeyCount("a😀é"), 3u);
  // x, [, 2, J and y have keys; ESC and BEL do not, so the count is 5.
  EXPECT_EQ(typedKeyCount("x\x1B[2Jy\x07"), 5u);  // what the window shows of it
  EXPECT_EQ(typedKeyCount("\t\n"), 2u);
}

TEST(KeyPlanTest, ChunksWhenSpareKeycodesRunOut) {
  std::vector<KeySymbol> keySymbols;
  for (KeySymbol i = 0; i < 300; ++i) keySymbols.push_back(0x1000100 + i);
  keySymbols.push_back(0x1000100);  // a repeat of the first, in the last chunk
  const std::vector<int> spare = {200, 201, 202, 210, 211, 250, 251, 252, 253, 254};
  // The last argument is empty, so no keysym counts as already bound and every distinct keysym
  // needs a spare keycode.
  const auto chunks = planKeyChunks(keySymbols, spare, {});
  // Five keycodes per chunk, the halves in turn.
  ASSERT_EQ(chunks.size(), 61u);
  std::size_t presses = 0;
  std::set<int> previous;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.bindings.size(), spare.size() / 2);
    std::set<int> used;
    for (const auto& binding : chunk.bindings) used.insert(binding.first);
    EXPECT_EQ(used.size(), chunk.bindings.size()) << "one keysym per keycode in a chunk";
    for (int keycode : chunk.presses) EXPECT_TRUE(used.count(keycode)) << "pressed but not bound";
    EXPECT_TRUE(std::is_sorted(chunk.bindings.begin(), chunk.bindings.end()));
    // The keycodes of neighbouring chunks never overlap, which is what taking the halves in turn
    // gives.
    for (int keycode : used) EXPECT_FALSE(previous.count(keycode)) << "rebinds the chunk just before";
    previous = used;
    presses += chunk.presses.size();
  }
  EXPECT_EQ(presses, keySymbols.size());
  // Replaying the plan must type exactly the input, repeat included.
  EXPECT_EQ(replay(chunks), keySymbols);
}

// When every keysym fits in the spare keycodes, the halving is not needed and the whole text is
// one chunk.
TEST(KeyPlanTest, TextThatFitsUsesEverySpareKeycodeInOneChunk) {
  const std::vector<KeySymbol> keySymbols = {0x61, 0x62, 0x63, 0x64};
  const auto chunks = planKeyChunks(keySymbols, {10, 11, 12, 13}, {});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].bindings.size(), 4u);
  EXPECT_EQ(replay(chunks), keySymbols);
  // With a single spare keycode every character is a chunk of its own.
  const auto single = planKeyChunks(keySymbols, {10}, {});
  EXPECT_EQ(single.size(), 4u);
  EXPECT_EQ(replay(single), keySymbols);
}

TEST(KeyPlanTest, RepeatsShareOneKeycodeAndBoundKeysNeedNoBinding) {
  const std::vector<KeySymbol> keySymbols = {0x61, 0x62, 0x61, kBackSpaceKeySymbol, 0x61};
  // BackSpace is already on keycode 22, so it is pressed there and takes no spare keycode.
  const auto chunks = planKeyChunks(keySymbols, {90, 91}, {{kBackSpaceKeySymbol, 22}});
  ASSERT_EQ(chunks.size(), 1u);
  // The repeated 0x61 is bound once to keycode 90, and bindings come out sorted by keycode.
  EXPECT_EQ(chunks[0].bindings, (std::vector<std::pair<int, KeySymbol>>{{90, 0x61}, {91, 0x62}}));
  EXPECT_EQ(chunks[0].presses, (std::vector<int>{90, 91, 90, 22, 90}));

  // With no spare keycodes, a text made only of already bound keysyms still plans one chunk, with
  // no bindings.
  const auto erase = planKeyChunks(std::vector<KeySymbol>(3, kBackSpaceKeySymbol), {}, {{kBackSpaceKeySymbol, 22}});
  ASSERT_EQ(erase.size(), 1u);
  EXPECT_TRUE(erase[0].bindings.empty());
  EXPECT_EQ(erase[0].presses, (std::vector<int>{22, 22, 22}));
}

TEST(KeyPlanTest, NoSpareKeycodeMeansNothingCanBeTyped) {
  // A keysym that needs binding and has no keycode makes the whole plan empty, not partial; an
  // empty input plans nothing even with a spare keycode.
  EXPECT_TRUE(planKeyChunks({0x61}, {}, {}).empty());
  EXPECT_TRUE(planKeyChunks({}, {90}, {}).empty());
}

}  // namespace
}  // namespace velquarin::injection
