// The runtime's own log: printf-style lines handed to the callback installed
// with whisper_log_set(), and dropped while none is installed (the VAD writes
// several info lines per 32 ms frame, far too many for the program's log).
//
// Thread-safe; the callback is called on the thread that logs, and must not
// call whisper_log_set() itself.
#pragma once

#include <string>

#include "whisper/whisper.h"

namespace velquarin::whisper {

void setLogCallback(ggml_log_callback callback, void* userData);

// True while a callback is installed; lets hot paths skip formatting.
bool logEnabled();

// Formats one line (the format usually ends in "\n") and passes it on.
void logLine(ggml_log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The runtime says why a call failed only in its log. While a capture lives,
// it keeps the last error line logged on the thread that made it, whether or
// not a callback is installed, so the caller can put the reason into its own
// message. Captures on other threads never see that thread's lines; a nested
// capture takes them until it ends.
class RuntimeErrorCapture {
 public:
  RuntimeErrorCapture();
  ~RuntimeErrorCapture();
  RuntimeErrorCapture(const RuntimeErrorCapture&) = delete;
  RuntimeErrorCapture& operator=(const RuntimeErrorCapture&) = delete;

  // The last error line, without its line end; empty when there was none.
  const std::string& lastError() const { return lastError_; }

 private:
  friend void logLine(ggml_log_level, const char*, ...);

  RuntimeErrorCapture* outer_;
  std::string lastError_;
};

}  // namespace velquarin::whisper
