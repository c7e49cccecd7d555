// The log's process-wide state (internal to core): log.cpp writes every line
// through it, and the test hooks (log_testing.h, in the velquarin_core_testing
// library) reset and observe it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velquarin::core {

struct LogState {
  std::mutex mutex;
  std::filesystem::path logFilePath;
  bool fileMode = false;
  std::vector<std::string> earlyLogLines;
  std::function<void(std::string_view)> observer;  // empty in the program
  bool warningsToStderr = false;
};

// Never destroyed, so that logging works during static initialisation and
// after everything else is gone.
LogState& logState();

}  // namespace velquarin::core
