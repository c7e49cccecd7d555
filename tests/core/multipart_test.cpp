#include "core/multipart.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace velquarin::core {
namespace {

TEST(MultipartTest, BodyLayoutWithFields) {
  const std::string wav("RIFF\x00\x01\xFF\r\n--", 11);
  const auto result =
      buildMultipart("B", "file", "audio.wav", "audio/wav", wav, {{"model", "whisper-1"}, {"language", "pt"}});
  EXPECT_EQ(result.contentType, "multipart/form-data; boundary=B");
  const std::string expected =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      wav +
      "\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\npt\r\n"
      "--B--\r\n";
  EXPECT_EQ(result.body, expected);
}

TEST(MultipartTest, WithoutFieldsTheEndLineFollowsTheFile) {
  const auto result = buildMultipart("B", "f", "n", "t", "data", {});
  EXPECT_EQ(result.body,
            "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n\"\r\nContent-Type: t\r\n\r\n"
            "data\r\n--B--\r\n");
}

TEST(MultipartTest, QuotesAndBackslashesAreEscapedInNames) {
  EXPECT_EQ(quoteEscaped(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(quoteEscaped("line\nbreak"), "\"line\nbreak\"");
  EXPECT_EQ(quoteEscaped(""), "\"\"");
}

TEST(MultipartTest, BoundariesAreUniqueAcrossThreads) {
  const std::string first = makeBoundary();
  EXPECT_EQ(first.rfind("----VelquarinBoundary", 0), 0u);
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 500; ++i) list.push_back(makeBoundary());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all{first};
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 2001u);
}

}  // namespace
}  // namespace velquarin::core
