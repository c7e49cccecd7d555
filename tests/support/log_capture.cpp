/*
 * Installs a log observer that appends each line to a mutex-guarded vector for the object's
 * lifetime. Reads copy or filter under the same lock, so lines may keep arriving from other
 * threads while a test inspects them.
 */
#include "support/log_capture.h"

#include "core/log_testing.h"

namespace velquarin::test {

LogCapture::LogCapture() {
  // The observer captures `this`, so the destructor must remove it before the object goes away.
  core::setLogObserverForTesting([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { core::setLogObserverForTesting({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::matching(std::initializer_list<std::string_view> pieces) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& line : lines_) {
    // With no pieces given, every line matches.
    bool all = true;
    for (auto piece : pieces) {
      if (line.find(piece) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) {
      found.push_back(line);
    }
  }
  return found;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace velquarin::test
