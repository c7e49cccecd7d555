#include "core/secret_redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "core/log.h"
#include "core/log_store.h"
#include "support/log_capture.h"
#include "support/secret_leaks.h"
#include "support/test_data.h"

namespace velquarin::core {
namespace {

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; });
  return text;
}

std::string urlSafe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

struct Shape {
  std::string what;
  std::string text;  // what a provider, a parser or the program wrote
  std::string kept;  // what of it must still be there once the key is gone
};

// The shapes in which providers and parsers echo a key back.
std::vector<Shape> keyShapes(const std::string& key) {
  const std::string head = key.substr(0, 16);
  const std::string tail = key.substr(key.size() - 8);
  return {
      {"whole", "Incorrect API key provided: " + key + ".", "Incorrect API key provided: ***."},
      {"cut, then three dots", "Incorrect API key provided: " + key.substr(0, 24) + "...", "provided: ***..."},
      {"cut, then an ellipsis", "Incorrect API key provided: " + key.substr(0, 24) + "\u2026", "provided: ***\u2026"},
      {"cut inside, then an ellipsis", "key " + key.substr(30, 12) + "\u2026 refused", "key ***\u2026 refused"},
      {"first 16 and last 8", "You provided " + head + "****" + tail + " which is invalid", "You provided ***"},
      {"last 8 alone", "key ending in " + tail + " was revoked", "key ending in *** was revoked"},
      {"wrapped by raw line breaks", "key:\n" + key.substr(0, 64) + "\n" + key.substr(64, 64) + "\n" + key.substr(128),
       "key:\n***"},
      {"wrapped by JSON line breaks",
       R"({"error":")" + key.substr(0, 60) + "\\n" + key.substr(60, 100) + "\\n" + key.substr(160) + R"("})",
       R"({"error":"***"})"},
      {"wrapped by CR LF and indented", key.substr(0, 80) + "\r\n    " + key.substr(80) + " end", "*** end"},
      {"upper-cased", "INVALID KEY " + upper(key), "INVALID KEY ***"},
      {"JSON-escaped and URL-encoded", R"({"url":"https:\/\/x\/v1?key=)" + urlEncode(key) + R"("})", "?key=***"},
      {"base64", "token=" + base64Encode(key), "token=***"},
      // Inside a longer text the key's groups start at any of three
      // alignments; the group it shares with what stands before it tells
      // at most two of its bytes.
      {"base64, URL-safe", "token=" + urlSafe(base64Encode("k:" + key)), "token="},
      {"Basic credentials, no user", "Authorization: Basic " + base64Encode(":" + key), "Authorization: Basic "},
      {"Basic credentials, a user", "Authorization: Basic " + base64Encode("me:" + key),
       "Authorization: Basic bWU6***"},
      {"Basic credentials, a longer user", "Basic " + base64Encode("user:" + key) + " denied", "Basic "},
      {"a live close reason", "the server closed the connection (1008 bad key " + key.substr(0, 20) + "...)",
       "the server closed the connection (1008 bad key ***...)"},
  };
}

TEST(SecretRedaction, EveryShapeOfAKeyProvidersUseIsRemoved) {
  const std::string key = test::openAiStyleKey();
  for (const Shape& shape : keyShapes(key)) {
    SCOPED_TRACE(shape.what);
    ASSERT_FALSE(test::firstLeak(shape.text, key).empty()) << "the shape shows the key";
    const std::string redacted = withoutSecret(shape.text, key);
    EXPECT_EQ(test::firstLeak(redacted, key), "") << redacted;
    EXPECT_NE(redacted.find(shape.kept), std::string::npos) << redacted;
    EXPECT_NE(redacted.find(kRedactedMark), std::string::npos) << redacted;
  }
}

// Seven characters tell nothing, and text that merely looks like a key is
// left alone.
TEST(SecretRedaction, ShortRunsAndOtherTextStay) {
  const std::string key = test::openAiStyleKey();
  for (const std::string& text : {"the seven " + key.substr(40, 7) + " stay", std::string("sk-other-0123456789abcdef"),
                                  std::string("a line\nand another \\n with \\\\ escapes %41 and + signs")}) {
    EXPECT_EQ(withoutSecret(text, key), text);
  }
  EXPECT_EQ(withoutSecret("abc abcd abcde", "abcd"), "abc *** ***e") << "a short key goes only whole";
}

// A registered key is gone from every line, whoever logs it and however:
// the log's own escaping of a field (a line break becomes "\n", a backslash
// "\\") does not bring it back.
TEST(SecretRedaction, ARegisteredKeyNeverReachesALogLine) {
  const std::string key = test::openAiStyleKey();
  registerSecret(key);
  test::LogCapture log;
  for (const Shape& shape : keyShapes(key)) {
    SCOPED_TRACE(shape.what);
    log.clear();
    logWarn("test", shape.text, logField("body", shape.text), logField("json", R"({"k":")" + shape.text + R"("})"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(test::firstLeak(log.lines()[0], key), "") << log.lines()[0];
  }
  EXPECT_EQ(redactSecrets("tooltip: " + key.substr(0, 24) + "..."), "tooltip: ***...");

  // Nor a row of a diagnostics file (an engine's answer that repeats it).
  test::TempDir temp;
  LogSettings settings;
  settings.folder = temp.path().string();
  settings.keepFor[LogKind::Transcripts] = "1d";
  LogStore store(settings, 0);
  store.appendLine(LogKind::Transcripts, "typed\t" + upper(key));
  EXPECT_EQ(test::readAll(store.runFilePath(LogKind::Transcripts)), "typed\t***\n");

  // A password short enough to be ordinary text is not registered at all.
  registerSecret("pw1");
  EXPECT_EQ(redactSecrets("pw1 pw1"), "pw1 pw1");
  registerSecret("hunter22");
  EXPECT_EQ(redactSecrets("proxy http://me:hunter22@proxy:3128"), "proxy http://me:***@proxy:3128");
}

}  // namespace
}  // namespace velquarin::core
