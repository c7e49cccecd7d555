// Collects the log lines written while it exists, for assertions in tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velquarin::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain every one of the given pieces.
  std::vector<std::string> matching(std::initializer_list<std::string_view> pieces) const;
  std::size_t count(std::initializer_list<std::string_view> pieces) const { return matching(pieces).size(); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velquarin::test
