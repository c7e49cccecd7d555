#include "injection/text_shaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquarin::injection {
namespace {

TEST(TextShapingTest, RemovesExactlyTheListedCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::string typedRemove;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"punctuation, single space kept", "Hello, world!", ",!", "Hello world"},
      {"empty removal keeps every byte", "  a\t b \r\n", "", "  a\t b \r\n"},
      {"em dash only", "a — b—c - d", "\xE2\x80\x94", "a  bc - d"},
      {"e leaves e-acute", "e\xC3\xA9 E", "e", "\xC3\xA9 E"},
      {"lower case leaves the capital", "aA", "a", "A"},
      {"composed and decomposed differ", "\xC3\xA9 e\xCC\x81", "\xC3\xA9", " e\xCC\x81"},
      {"stray continuation byte removes the same stray byte", "x\x80y", "\x80", "xy"},
      {"stray byte never cuts into a character", "\xC3\x80", "\x80", "\xC3\x80"},
      {"truncated member matches only a truncated ending", "\xE2\x80\x94 \xE2\x80", "\xE2\x80", "\xE2\x80\x94 "},
      {"empty text", "", "abc", ""},
      {"every occurrence", "banana", "a", "bnn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removeTypedChars(c.text, c.typedRemove), c.expected) << c.what;
  }
}

TEST(TextShapingTest, RemovalSetCutsByLeadByte) {
  EXPECT_EQ(removalSet(",!,"), (RemovalSet{",", "!"}));
  EXPECT_EQ(removalSet("\xE2\x80\x94"
                       "a"),
            (RemovalSet{"\xE2\x80\x94", "a"}));
  // A 3-byte lead followed by one byte is one 2-byte member.
  EXPECT_EQ(removalSet("a\xE2\x80"), (RemovalSet{"a", "\xE2\x80"}));
  EXPECT_EQ(removalSet("\xFF\xBF"), (RemovalSet{"\xFF", "\xBF"}));
  EXPECT_TRUE(removalSet("").empty());
}

TEST(TextShapingTest, CollapsesTheFourWhitespaceBytes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"  one\t\ttwo \r\n three  ", "one two three"},
      {" \t\r\n \n", ""},
      {"", ""},
      {"a\xC2\xA0 b", "a\xC2\xA0 b"},          // no-break space is an ordinary character
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},        // and does not join a run
      {"a\x0B\x0C" "b", "a\x0B\x0C" "b"},      // vertical tab and form feed too
      {"x", "x"},
      {"\xE6\x97\xA5  \xE6\x9C\xAC", "\xE6\x97\xA5 \xE6\x9C\xAC"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(collapseWhitespace(c.text), c.expected) << c.text;
  }
}

TEST(TextShapingTest, ParsesCaseNamesStrictly) {
  struct Case {
    const char* text;
    TypedCase expected;
  };
  const std::vector<Case> cases = {
      {"upper", TypedCase::upper}, {"lower", TypedCase::lower}, {"none", TypedCase::none},
      {"", TypedCase::none},       {"UPPER", TypedCase::none},  {"Lower", TypedCase::none},
      {"upper ", TypedCase::none}, {" lower", TypedCase::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTypedCase(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(typedCaseName(TypedCase::upper), "upper");
  EXPECT_EQ(typedCaseName(TypedCase::lower), "lower");
  EXPECT_EQ(typedCaseName(TypedCase::none), "none");
  EXPECT_EQ(typedCaseName(static_cast<TypedCase>(7)), "none");
  for (const char* name : {"upper", "lower", "none", "UPPER", ""}) {
    const auto parsedName = typedCaseName(parseTypedCase(name));
    EXPECT_TRUE(parsedName == "upper" || parsedName == "lower" || parsedName == "none");
  }
}

TEST(TextShapingTest, AppliesCaseToEveryScript) {
  EXPECT_EQ(applyTypedCase("Olá, ação", TypedCase::upper), "OLÁ, AÇÃO");
  EXPECT_EQ(applyTypedCase("NAÏVE Straße", TypedCase::lower), "naïve straße");
  EXPECT_EQ(applyTypedCase("MiXeD 日本語 😀", TypedCase::none), "MiXeD 日本語 😀");
  EXPECT_EQ(applyTypedCase("", TypedCase::upper), "");
}

TEST(TextShapingTest, ShapesInTheApplicationsOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::string typedRemove;
    std::string typedCase;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Removal first: a lone removed character between blanks leaves one blank.
      {"removal before collapse", " hello - world ", "-", "none", "hello world"},
      // Case last: removal matches the text as the engine wrote it.
      {"removal before case", "Aa", "a", "upper", "A"},
      {"everything", "  olá,\tação!  ", ",!", "upper", "OLÁ AÇÃO"},
      {"case name parsed strictly", "Hello", "", "Upper", "Hello"},
      {"lower", "HELLO World", "", "lower", "hello world"},
      {"only removed characters", "!!", "!", "upper", ""},
  };
  for (const auto& c : cases) {
    core::TextOutputSettings settings;
    settings.typedPrefix = "[prefix]";  // affixes are the application's, never shaped here
    settings.typedSuffix = "[suffix]";
    settings.typedRemove = c.typedRemove;
    settings.typedCase = c.typedCase;
    EXPECT_EQ(shapeTypedText(c.text, settings), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velquarin::injection
