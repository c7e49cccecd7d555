// The runtime's error capture: each thread keeps the reasons of its own calls,
// with or without a log callback installed.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "whisper/runtime_log.h"

namespace velquarin::whisper {
namespace {

std::vector<std::string> delivered;

void collect(ggml_log_level, const char* text, void*) { delivered.emplace_back(text); }

TEST(RuntimeErrorCapture, KeepsTheLastErrorLineOfItsThreadWithoutACallback) {
  RuntimeErrorCapture capture;
  EXPECT_EQ(capture.lastError(), "");
  logLine(GGML_LOG_LEVEL_INFO, "loading %s\n", "model");
  EXPECT_EQ(capture.lastError(), "");
  logLine(GGML_LOG_LEVEL_ERROR, "first: %d\n", 1);
  logLine(GGML_LOG_LEVEL_ERROR, "whisper_full: %s \r\n", "out of memory");
  EXPECT_EQ(capture.lastError(), "whisper_full: out of memory");
  logLine(GGML_LOG_LEVEL_ERROR, "%s\n", std::string(2000, 'x').c_str());  // longer than the stack buffer
  EXPECT_EQ(capture.lastError(), std::string(2000, 'x'));
}

// The VAD scores frames on the audio worker while the transcriber decodes:
// neither may take the other's reason, or lose its own.
TEST(RuntimeErrorCapture, AnotherThreadsLinesStayWithThatThread) {
  RuntimeErrorCapture mine;
  std::string theirs;
  std::thread other([&] {
    logLine(GGML_LOG_LEVEL_ERROR, "uncaptured failure\n");
    RuntimeErrorCapture capture;
    logLine(GGML_LOG_LEVEL_ERROR, "their failure\n");
    theirs = capture.lastError();
  });
  other.join();
  EXPECT_EQ(mine.lastError(), "");
  EXPECT_EQ(theirs, "their failure");
}

TEST(RuntimeErrorCapture, ANestedCaptureTakesTheLinesUntilItEnds) {
  RuntimeErrorCapture outer;
  {
    RuntimeErrorCapture inner;
    logLine(GGML_LOG_LEVEL_ERROR, "inner\n");
    EXPECT_EQ(inner.lastError(), "inner");
  }
  EXPECT_EQ(outer.lastError(), "");
  logLine(GGML_LOG_LEVEL_ERROR, "outer\n");
  EXPECT_EQ(outer.lastError(), "outer");
}

TEST(RuntimeErrorCapture, AnInstalledCallbackStillGetsEveryLine) {
  delivered.clear();
  whisper_log_set(&collect, nullptr);
  {
    RuntimeErrorCapture capture;
    logLine(GGML_LOG_LEVEL_INFO, "info\n");
    logLine(GGML_LOG_LEVEL_ERROR, "error\n");
    EXPECT_EQ(capture.lastError(), "error");
  }
  whisper_log_set(nullptr, nullptr);
  EXPECT_EQ(delivered, (std::vector<std::string>{"info\n", "error\n"}));
}

}  // namespace
}  // namespace velquarin::whisper
