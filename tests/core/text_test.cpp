/*
 * Covers UTF-8/UTF-16 conversion, unit and code-point counting, case mapping that does not depend
 * on the locale, whitespace trimming and the control-character check. Malformed input never fails
 * in these functions: it comes out as U+FFFD. Case mapping is run under both the "C" and "C.UTF-8"
 * locales and must give the same result in each.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace velquarin::core {
namespace {

TEST(TextConversionTest, Utf8ToUtf16Cases) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  };
  // A truncated but well-begun sequence becomes one U+FFFD ("\xE6\x97" at the end). Bytes that can
  // never form a valid sequence each become their own U+FFFD. For example, overlong C0 AF gives
  // two, the encoded surrogate ED A0 80 gives three, and F4 90 80 80 gives four. The byte after a
  // bad continuation ("(" in C3 28) is kept.
  const std::vector<Case> cases = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"two-byte", "a\xC3\xA7\xC3\xA3o", u"a\u00E7\u00E3o"},
      {"three-byte", "\xE6\x97\xA5", u"\u65E5"},
      {"surrogate pair", "a\xF0\x9F\x98\x80", u"a\xD83D\xDE00"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"invalid continuation", "\xC3\x28", u"\uFFFD("},
      {"lone continuation", "\x80x", u"\uFFFDx"},
      {"truncated at end", "ab\xE6\x97", u"ab\uFFFD"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead", "\xFF", u"\uFFFD"},
  };
  // Streaming c.what names the failing case, because the strings themselves may not print
  // readably.
  for (const auto& c : cases) {
    EXPECT_EQ(toWide(c.utf8), c.utf16) << c.what;
  }
}

// A lone high or low surrogate, at the start, the middle or the end, is written as EF BF BD, the
// UTF-8 form of U+FFFD.
TEST(TextConversionTest, Utf16ToUtf8ReplacesLoneSurrogates) {
  EXPECT_EQ(toUtf8(u""), "");
  EXPECT_EQ(toUtf8(u"a\xD83D\xDE00"), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD83D)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xDE00))), "\xEF\xBF\xBD");
  EXPECT_EQ(toUtf8(u"x" + std::u16string(1, char16_t(0xD83D))), "x\xEF\xBF\xBD");
}

// The DEL and U+0001 bytes at the end show that conversion passes control characters through
// unchanged.
TEST(TextConversionTest, ValidTextRoundTrips) {
  const std::string text = "Olá, ação — naïve 日本語 😀 \x7F\x01";
  EXPECT_EQ(toUtf8(toWide(text)), text);
}

// utf16Length counts UTF-16 units, so "a" plus an emoji is 1 + 2 = 3 units but only 2 code points.
// Malformed C3 28 counts as 2: the replacement character plus "(".
TEST(TextConversionTest, CountsUnitsAndCharacters) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("a\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(utf16Length("\xC3\xA9"), 1u);
  EXPECT_EQ(codePointCount("a\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(codePointCount("\xC3\x28"), 2u);
  EXPECT_EQ(codePointCount(""), 0u);
}

// Mapping is one code point to one code point with no language rules, so the expected results are
// the same in either locale.
TEST(CaseMappingTest, MapsNonAsciiTheSameWhateverTheLocale) {
  struct Case {
    std::string input, upper, lower;
  };
  const std::vector<Case> cases = {
      {"ação", "AÇÃO", "ação"},
      {"İstanbul", "İSTANBUL", "istanbul"},  // U+0130 maps to a plain i: no Turkish rules
      {"ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ", "σίσυφοσ"},     // simple mapping: no final sigma
      {"straße", "STRAßE", "straße"},        // simple mapping keeps ß
      {"Ünïcödé 日本 😀", "ÜNÏCÖDÉ 日本 😀", "ünïcödé 日本 😀"},
      {"", "", ""},
  };
  const auto check = [&](const char* locale) {
    for (const auto& c : cases) {
      EXPECT_EQ(toUpperUtf8(c.input), c.upper) << locale << " " << c.input;
      EXPECT_EQ(toLowerUtf8(c.input), c.lower) << locale << " " << c.input;
    }
  };
  // setlocale's returned string may be overwritten by the next call, so it is copied into a
  // std::string before the locale changes.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  check("C");
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  check("C.UTF-8");
  std::setlocale(LC_ALL, saved.c_str());
}

// The cut-off lead byte C3 becomes U+FFFD, while the ASCII letter around it is still upper-cased.
TEST(CaseMappingTest, MalformedInputBecomesReplacementCharacter) { EXPECT_EQ(toUpperUtf8("a\xC3("), "A\xEF\xBF\xBD("); }

// Only space, tab, CR and LF are trimmed. A no-break space (C2 A0), a form feed and a vertical tab
// stay in place.
TEST(TrimTest, TrimsOnlyBlanksTabsAndLineEnds) {
  EXPECT_EQ(trimWhitespace("  x\r\n"), "x");
  EXPECT_EQ(trimWhitespace("\t a b \t"), "a b");
  EXPECT_EQ(trimWhitespace(" \r\n\t"), "");
  EXPECT_EQ(trimWhitespace(""), "");
  EXPECT_EQ(trimWhitespace("\xC2\xA0x"), "\xC2\xA0x");
  EXPECT_EQ(trimWhitespace("\fx\v"), "\fx\v");
}

// Controls are C0 (0x00–0x1F, tab included), DEL 0x7F, and C1 U+0080–U+009F, which is encoded as
// C2 80 to C2 9F. A lone trailing C2 is not counted as one.
TEST(ControlCharacterTest, FindsC0DelAndC1ControlsAnywhere) {
  const struct {
    std::string text;
    bool control;
  } cases[] = {
      {"", false},
      {"plain key-123_ABC", false},
      {"cl\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", false},  // é, an em dash, an emoji
      {"\xC2\xA0no-break space", false},                    // U+00A0, just past the C1 range
      {"ends in a lone lead byte \xC2", false},
      {std::string("nul\0inside", 10), true},
      {"tab\tinside", true},
      {"line break at the end\n", true},
      {"\rleading carriage return", true},
      {"\x1B[2J escape sequence", true},
      {"unit separator \x1F", true},
      {"delete \x7F", true},
      {"C1 first \xC2\x80", true},
      {"next line \xC2\x85", true},
      {"C1 last \xC2\x9F", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdsControlCharacter(c.text), c.control) << c.text;
  }
}

}  // namespace
}  // namespace velquarin::core
