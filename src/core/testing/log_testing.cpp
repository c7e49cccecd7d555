/*
 * Test helpers that reset the shared log state or install a line observer, each change made under
 * the state's mutex.
 */
#include "core/log_testing.h"

#include "core/log_state.h"

namespace velquarin::core {

void resetLogForTesting() {
  LogState& state = logState();
  std::lock_guard lock(state.mutex);
  state.logFilePath.clear();
  state.fileMode = false;
  state.warningsToStderr = false;
  // Swapping with an empty vector also releases the buffered lines' storage.
  std::vector<std::string>().swap(state.earlyLogLines);
}

void setLogObserverForTesting(std::function<void(std::string_view line)> observer) {
  LogState& state = logState();
  std::lock_guard lock(state.mutex);
  state.observer = std::move(observer);
}

}  // namespace velquarin::core
