/*
 * Tests the pure helpers behind rewrite requests: the endpoint URLs and headers, the JSON body
 * built from settings and a RewriteRequest, the reply parser, and the verdict rules that decide
 * whether a correction may replace what was typed. It also covers the model list parser and the
 * small JSON helpers. settingsWith and chatAnswer build fixed inputs, so each expected string can
 * be compared byte for byte.
 */
#include "injection/open_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquarin::injection {
namespace {

// Enabled settings with a key and a model. The instruction is empty unless given, and an empty one
// makes the body carry defaultRewriteInstruction.
core::RewriteSettings settingsWith(std::string instruction = {}) {
  core::RewriteSettings settings;
  settings.enabled = true;
  settings.apiKey = "sk-or-test";
  settings.model = "openai/gpt-4o-mini";
  settings.instruction = std::move(instruction);
  return settings;
}

// The argument is raw JSON for the content value, not a plain string. Callers pass quoted strings,
// or null and numbers to test other types.
std::string chatAnswer(const std::string& contentJson) {
  return R"({"id":"gen-1","choices":[{"index":0,"message":{"role":"assistant","content":)" + contentJson + "}}]}";
}

TEST(OpenRouterTest, EndpointsAndHeaders) {
  EXPECT_EQ(openRouterChatUrl(), "https://openrouter.ai/api/v1/chat/completions");
  EXPECT_EQ(openRouterModelsUrl(), "https://openrouter.ai/api/v1/models");
  // All three headers are compared as one vector, so their order is part of the contract.
  EXPECT_EQ(openRouterHeaders(settingsWith()),
            (std::vector<std::string>{"Authorization: Bearer sk-or-test", "HTTP-Referer: https://velquarin.app",
                                      "X-Title: Velquarin"}));
}

TEST(OpenRouterTest, BodyWithOnlyTheSentence) {
  RewriteRequest request;
  request.text = "ola como vai";
  const std::string expected = R"({"messages":[{"content":")" + std::string(defaultRewriteInstruction) +
                               R"(","role":"system"},{"content":"Sentence to correct:\nola como vai","role":"user"}],)"
                               R"("model":"openai/gpt-4o-mini","temperature":0})";
  // The expected text has keys in alphabetical order (content before role, messages before model
  // before temperature), as nlohmann::json's default object type sorts them.
  EXPECT_EQ(buildRewriteBody(settingsWith(), request), expected);
}

// The optional parts come in a fixed order: language, application, the prior-context line, then
// the sentence. Non-ASCII stays raw UTF-8 and only the quotes are escaped.
TEST(OpenRouterTest, BodyWithEveryPartInOrderAndUtf8Unescaped) {
  RewriteRequest request;
  request.text = "ação \"rápida\"";
  request.language = "pt";
  request.appName = "code";
  request.priorContext = "Olá.";
  request.window = 42;   // never sent
  request.sequence = 7;  // never sent
  const std::string expected =
      R"({"messages":[{"content":"   ","role":"system"},{"content":"Language: pt\nApplication: code\n)"
      R"(Already written in this window (do not repeat or rewrite it):\nOlá.\n)"
      R"(Sentence to correct:\nação \"rápida\"","role":"user"}],"model":"openai/gpt-4o-mini","temperature":0})";
  // An instruction of blanks is an instruction, sent as it is.
  EXPECT_EQ(buildRewriteBody(settingsWith("   "), request), expected);
}

TEST(OpenRouterTest, BodyRefusesInvalidUtf8) {
  RewriteRequest request;
  request.text = "bad \xFF byte";
  // Invalid UTF-8 is not repaired: the type_error thrown while serialising reaches the caller.
  EXPECT_THROW(buildRewriteBody(settingsWith(), request), nlohmann::json::type_error);
}

// The reply is read only from choices[0].message.content as a string. Any other shape, a body that
// fails to parse, or trailing bytes after the JSON yields an empty string. The text is trimmed of
// outer blanks and line breaks, and one outer pair of matching quotes is removed unless that quote
// also occurs inside.
TEST(OpenRouterTest, ReadsTheFirstChoicesContent) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", chatAnswer(R"("Olá, mundo.")"), "Olá, mundo."},
      {"blanks and quotes go", chatAnswer(R"("  \"Hello there.\" \n")"), "Hello there."},
      {"single quotes go", chatAnswer(R"("'Hi.'")"), "Hi."},
      {"inner quote keeps all", chatAnswer(R"("\"He said \"no\".\"")"), "\"He said \"no\".\""},
      {"two quotes only", chatAnswer(R"("\"\"")"), ""},
      {"trailing line break trimmed", chatAnswer(R"("Fine.\r\n")"), "Fine."},
      {"inner line break kept", chatAnswer(R"("one\ntwo")"), "one\ntwo"},
      {"choices missing", R"({"id":"x"})", ""},
      {"choices empty", R"({"choices":[]})", ""},
      {"choices not an array", R"({"choices":{"message":{"content":"x"}}})", ""},
      {"null content", chatAnswer("null"), ""},
      {"number content", chatAnswer("12"), ""},
      {"no message", R"({"choices":[{"text":"x"}]})", ""},
      {"not JSON", "<html>502</html>", ""},
      {"trailing garbage", chatAnswer(R"("x")") + "x", ""},
      {"empty body", "", ""},
      {"array at the top", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRewriteReply(c.body), c.expected) << c.what;
  }
}

// The rules apply in order: empty, then line breaks, then other control characters, then length,
// then unchanged. A tab counts as a control, not a line break. The length limit is in bytes and
// grows with the typed text: 0 typed bytes allow 24, 3 allow 28 and 10 allow 40. A change of case
// alone counts as a change.
TEST(OpenRouterTest, JudgesEachRuleInOrder) {
  struct Case {
    const char* what;
    std::string typed;
    std::string reply;
    RewriteVerdict expected;
  };
  const std::string ten = "abcdefghij";
  // clang-format off
  const std::vector<Case> cases = {
      {"empty", "hello", "", RewriteVerdict::empty},
      {"line feed", "hello", "hel\nlo", RewriteVerdict::multiline},
      {"carriage return", "hello", "hel\rlo", RewriteVerdict::multiline},
      {"tab", "hello", "hel\tlo", RewriteVerdict::controlCharacter},
      {"escape sequence", "hello", "hello\x1B[2J", RewriteVerdict::controlCharacter},
      {"bell", "hello", "hello\x07", RewriteVerdict::controlCharacter},
      {"delete", "hello", "hello\x7F", RewriteVerdict::controlCharacter},
      {"C1 control (CSI)", "hello", "hello\xC2\x9B" "2J", RewriteVerdict::controlCharacter},
      {"line break beats length", "a", std::string(100, 'x') + "\n", RewriteVerdict::multiline},
      {"control beats length", "a", std::string(100, 'x') + "\x1B", RewriteVerdict::controlCharacter},
      {"10 bytes allow 40", ten, std::string(40, 'x'), RewriteVerdict::accepted},
      {"10 bytes refuse 41", ten, std::string(41, 'x'), RewriteVerdict::tooLong},
      {"3 bytes allow 28", "abc", std::string(28, 'x'), RewriteVerdict::accepted},
      {"3 bytes refuse 29", "abc", std::string(29, 'x'), RewriteVerdict::tooLong},
      {"empty typed allows 24", "", std::string(24, 'x'), RewriteVerdict::accepted},
      {"empty typed refuses 25", "", std::string(25, 'x'), RewriteVerdict::tooLong},
      // 2 typed bytes allow 27; ten CJK characters are 30 bytes.
      {"bytes, not characters", "ab", "日本語日本語日本語日", RewriteVerdict::tooLong},
      {"identical", "Olá mundo", "Olá mundo", RewriteVerdict::unchanged},
      {"case only", "ola mundo", "Ola Mundo", RewriteVerdict::accepted},
      {"one character", "ola mundo.", "ola mundo!", RewriteVerdict::accepted},
      {"no-break space is no control", "a b", "a\xC2\xA0" "b", RewriteVerdict::accepted},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(judgeRewrite(c.typed, c.reply), c.expected) << c.what;
  }
}

TEST(OpenRouterTest, VerdictNames) {
  EXPECT_EQ(rewriteVerdictName(RewriteVerdict::accepted), "accepted");
  EXPECT_EQ(rewriteVerdictName(RewriteVerdict::empty), "empty");
  EXPECT_EQ(rewriteVerdictName(RewriteVerdict::multiline), "multiline");
  EXPECT_EQ(rewriteVerdictName(RewriteVerdict::tooLong), "too long");
  EXPECT_EQ(rewriteVerdictName(RewriteVerdict::unchanged), "unchanged");
  EXPECT_EQ(rewriteVerdictName(RewriteVerdict::controlCharacter), "control character");
  // A value outside the enumeration falls back to the accepted name.
  EXPECT_EQ(rewriteVerdictName(static_cast<RewriteVerdict>(99)), "accepted");
}

TEST(OpenRouterTest, ModelListSortedDeduplicatedAndLabelled) {
  const std::string body = R"({"data":[
    {"id":"b/model","name":"beta"},
    {"id":"a/first","name":"Alpha"},
    {"id":"b/model","name":"second name loses"},
    {"id":"z/noname"},
    {"id":"","name":"no id"},
    {"name":"missing id"},
    {"id":"c/two","name":"alpha"},
    {"id":"d/long","name":"Alpha Long"},
    {"id":"e/accent","name":"Ález"},
    {"id":7,"name":"numeric id"},
    "not an object"
  ]})";
  // Only objects with a non-empty string id are kept, and the first entry for an id wins. The
  // label is the name, or the id when there is no name. Sorting is by label with ASCII case
  // folded, then by id.
  const auto models = parseOpenRouterModels(body);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& model : models) got.emplace_back(model.id, model.label);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a/first", "Alpha"},                            // equal labels under folding: by id
      {"c/two", "alpha"},   {"d/long", "Alpha Long"},  // a prefix comes first
      {"b/model", "beta"},  {"z/noname", "z/noname"},  // listed under its id
      {"e/accent", "Ález"},                            // bytes from 0x80 up compare by value
  };
  EXPECT_EQ(got, expected);
}

TEST(OpenRouterTest, ModelListOfAnythingElseIsEmpty) {
  // Anything that is not an object holding a data array gives an empty list.
  for (const char* body : {"", "not json", "{}", R"({"data":{}})", R"({"data":"x"})", "[]", R"({"data":[]})"}) {
    EXPECT_TRUE(parseOpenRouterModels(body).empty()) << body;
  }
}

TEST(OpenRouterTest, JsonHelpers) {
  // Text after the value, even a comment, makes the result an empty object, the same as for the
  // leading comment below. So {} cannot tell a failure from an empty object; blanks around a
  // single value are accepted.
  EXPECT_EQ(parseJsonLenient("{\"a\":1} // comment"), nlohmann::json::object());
  EXPECT_EQ(parseJsonLenient("/* c */ {}"), nlohmann::json::object());
  EXPECT_EQ(parseJsonLenient("[1] x"), nlohmann::json::object());
  EXPECT_EQ(parseJsonLenient("  [1]  "), nlohmann::json::array({1}));

  const auto value = nlohmann::json::parse(R"({"s":"text","n":1,"z":null})");
  // Only a string member of an object is returned; a number, null, a missing member or a value
  // that is not an object all give an empty string.
  EXPECT_EQ(jsonStringMember(value, "s"), "text");
  EXPECT_EQ(jsonStringMember(value, "n"), "");
  EXPECT_EQ(jsonStringMember(value, "z"), "");
  EXPECT_EQ(jsonStringMember(value, "missing"), "");
  EXPECT_EQ(jsonStringMember(nlohmann::json::array({"s"}), "s"), "");
  EXPECT_EQ(jsonStringMember(nlohmann::json("s"), "s"), "");

  struct Case {
    std::string text;
    std::string expected;
  };
  // Quotes come off only as a pair of the same kind around at least two characters, with no copy
  // of that quote inside. "'it's'" keeps its quotes, but "\"it's\"" loses them because the
  // apostrophe is a different quote.
  const std::vector<Case> cases = {
      {"\"x\"", "x"}, {"'x'", "x"},         {"\"\"", ""},         {"\"", "\""},
      {"", ""},       {"\"x'", "\"x'"},     {"'it's'", "'it's'"}, {"\"a\"b\"", "\"a\"b\""},
      {"x\"", "x\""}, {"\"it's\"", "it's"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripMatchingQuotes(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace velquarin::injection
