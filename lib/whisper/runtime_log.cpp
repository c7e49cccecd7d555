/*
 * Keeps one process-wide log callback behind a mutex, mirrored by an atomic flag so logLine can
 * return before formatting when nothing listens. Error captures form a per-thread stack through
 * threadCapture and each capture's outer_ link, and error lines go to the innermost one.
 */
#include "whisper/runtime_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace velquarin::whisper {
namespace {

std::mutex callbackMutex;
ggml_log_callback installedCallback = nullptr;
void* installedUserData = nullptr;
std::atomic<bool> enabled{false};
// Top of this thread's capture stack; the constructor pushes and the destructor pops, so captures
// must end in reverse order of creation.
thread_local RuntimeErrorCapture* threadCapture = nullptr;

}  // namespace

RuntimeErrorCapture::RuntimeErrorCapture() : outer_(threadCapture) { threadCapture = this; }

RuntimeErrorCapture::~RuntimeErrorCapture() { threadCapture = outer_; }

void setLogCallback(ggml_log_callback callback, void* userData) {
  std::lock_guard lock(callbackMutex);
  installedCallback = callback;
  installedUserData = userData;
  // The release store pairs with the acquire load in logEnabled.
  enabled.store(callback != nullptr, std::memory_order_release);
}

bool logEnabled() { return enabled.load(std::memory_order_acquire); }

// Formats into 512 bytes first. When vsnprintf reports more (700 characters, say), it formats
// again from the va_copy into a 701-byte vector, since the first pass consumed args. A negative
// length drops the line.
void logLine(ggml_log_level level, const char* format, ...) {
  RuntimeErrorCapture* capture = level == GGML_LOG_LEVEL_ERROR ? threadCapture : nullptr;
  if (!logEnabled() && capture == nullptr) return;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::vector<char> large;
  const char* text = small;
  if (length >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, copy);
    text = large.data();
  }
  va_end(copy);
  if (length < 0) return;
  if (capture != nullptr) {
    // Out of memory here must not turn a failed call into a throwing one.
    try {
      std::string line(text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
      capture->lastError_ = std::move(line);
    } catch (...) {
    }
  }
  // Held across the call so that a callback is never used after it was replaced.
  std::lock_guard lock(callbackMutex);
  if (installedCallback != nullptr) installedCallback(level, text, installedUserData);
}

}  // namespace velquarin::whisper

extern "C" void whisper_log_set(ggml_log_callback log_callback, void* user_data) {
  velquarin::whisper::setLogCallback(log_callback, user_data);
}
