#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log_testing.h"
#include "support/test_data.h"

namespace velquarin::core {
namespace {

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { resetLogForTesting(); }
  void TearDown() override { resetLogForTesting(); }
  test::TempDir dir;
};

TEST(LogFieldTest, FormatsEachKindOfValue) {
  struct Case {
    std::string field;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {logField("rms", 0.5), "rms=0.5000"},
      {logField("db", -3.0), "db=-3.0000"},
      {logField("ms", std::int64_t{-12}), "ms=-12"},
      {logField("n", 7), "n=7"},
      {logField("n", std::size_t{42}), "n=42"},
      {logField("msg", "a b=c"), "msg=a b=c"},
      {logField("msg", std::string("x")), "msg=x"},
      {logField("msg", "evil\nLOG  app: forged\r"), "msg=evil\\nLOG  app: forged\\r"},
      // Every other control character, and the backslash that would make an escape ambiguous.
      {logField("msg", "tab\there\x1b[2Jgone\x7f\x01"), "msg=tab\\x09here\\x1b[2Jgone\\x7f\\x01"},
      {logField("path", "C:\\new\\x41"), "path=C:\\\\new\\\\x41"},
      {logField("msg", "vírgula — ok"), "msg=vírgula — ok"},
      {logField("v", std::nan("")), "v=nan"},
      // A large number is written out, never reported as "nan".
      {logField("v", std::ldexp(1.0, 200)), "v=1606938044258990275541962092341162602522202993782792835301376.0000"},
      {logField("v", -1.7976931348623157e308).substr(0, 5), "v=-17"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field, c.expected);
  }
}

TEST(LogFieldTest, ALongValueIsCutWithItsLengthNoted) {
  const std::string megabyte(1024 * 1024, 'k');
  EXPECT_EQ(logField("key", megabyte), "key=" + std::string(kMaxLogValueBytes, 'k') + "...[1048576 bytes]");

  // The cut never splits a character: "é" is two bytes and byte 1000 is inside one.
  std::string accented = "a";
  for (int i = 0; i < 600; ++i) accented += "é";
  std::string kept = "a";
  for (int i = 0; i < 499; ++i) kept += "é";
  EXPECT_EQ(logField("k", accented), "k=" + kept + "...[1201 bytes]");

  const std::string exactly(kMaxLogValueBytes, 'x');
  EXPECT_EQ(logField("k", exactly), "k=" + exactly);
}

TEST(LogFieldTest, JoinsMessageAndFieldsWithSingleBlanks) {
  EXPECT_EQ(joinLogFields("starting"), "starting");
  EXPECT_EQ(joinLogFields("m", logField("a", 1), logField("b", "x")), "m a=1 b=x");
}

TEST(LogFieldTest, LevelWordsAreFourCharacters) {
  EXPECT_EQ(logLevelWord(LogLevel::Log), "LOG ");
  EXPECT_EQ(logLevelWord(LogLevel::Warn), "WARN");
  EXPECT_EQ(logLevelWord(LogLevel::Err), "ERR ");
  EXPECT_EQ(logLevelWord(static_cast<LogLevel>(7)), "????");
}

TEST(LogFieldTest, TimestampHasTheLogFormat) {
  EXPECT_TRUE(std::regex_match(isoTimestampUtc(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST_F(LogTest, LineLayout) {
  const auto file = dir.path() / "run.log";
  setLogFile(file);
  logInfo("velquarinApp", "starting", logField("version", "2026.1.0.53"));
  logWarn("vadGate", "vad init failed");
  logError("settings", "bad");
  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\[[^\]]+Z\] LOG  velquarinApp: starting version=2026\.1\.0\.53)")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[[^\]]+\] WARN vadGate: vad init failed)")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[[^\]]+\] ERR  settings: bad)")));
}

TEST_F(LogTest, EarlyLinesAreHeldUntilTheFileIsNamedThenCappedAt256) {
  for (int i = 0; i < 300; ++i) {
    logInfo("t", "early", logField("i", i));
  }
  const auto file = dir.path() / "not" / "yet" / "there" / "run.log";
  setLogFile(file);
  logInfo("t", "after");
  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_NE(lines[0].find("early i=0"), std::string::npos);
  EXPECT_NE(lines[255].find("early i=255"), std::string::npos);
  EXPECT_NE(lines[256].find("after"), std::string::npos);
  EXPECT_EQ((std::filesystem::status(file).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LogTest, EmptyPathDropsEverythingAndWritesNothing) {
  logInfo("t", "early");
  setLogFile({});
  logInfo("t", "late");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// With the log file off, as it is by default, warnings and errors still
// reach standard error once the program asks for it; ordinary lines do not.
TEST_F(LogTest, WarningsAndErrorsAlsoGoToStandardErrorWhenAsked) {
  const std::filesystem::path captured = dir.path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDERR_FILENO);
  close(file);
  setLogFile({});
  logWarn("t", "before");
  copyWarningsToStderr(true);
  logInfo("t", "ordinary");
  logWarn("t", "careful", logField("n", 1));
  logError("t", "broken");
  copyWarningsToStderr(false);
  logError("t", "after");
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  const std::vector<std::string> lines = readLines(captured);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] WARN t: careful n=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] ERR  t: broken"), std::string::npos) << lines[1];
}

TEST_F(LogTest, RotatesAtFourMebibytesAndRecreatesADeletedFile) {
  const auto file = dir.path() / "run.log";
  {
    std::ofstream fill(dir.path() / "velquarin.log.1");
    fill << "older rotation\n";
  }
  {
    std::ofstream fill(file, std::ios::binary);
    fill << std::string(kLogRotateBytes - 1, 'x');
  }
  setLogFile(file);
  logInfo("t", std::string(100, 'y'));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_GT(std::filesystem::file_size(dir.path() / "velquarin.log.1"), kLogRotateBytes);
  logInfo("t", "next");
  ASSERT_EQ(readLines(file).size(), 1u);

  std::filesystem::remove(file);
  logInfo("t", "again");
  ASSERT_EQ(readLines(file).size(), 1u);
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  const auto file = dir.path() / "run.log";
  setLogFile(file);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        logInfo("thread", payload, logField("i", i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex shape(R"(\[[^\]]+\] LOG  thread: ([a-h])\1{199} i=\d+)");
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
}

}  // namespace
}  // namespace velquarin::core
