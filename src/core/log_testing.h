// Test-only access to the process-wide log state (log_state.h). Defined in the
// velquarin_core_testing library (src/core/testing), which only the tests
// link: the program carries none of it.
#pragma once

#include <functional>
#include <string_view>

namespace velquarin::core {

// Returns the log to its start-of-process state (buffering, nothing held).
void resetLogForTesting();

// Every finished line (with its "\n") is also handed to the observer, whatever
// the file mode. Pass an empty function to remove it.
void setLogObserverForTesting(std::function<void(std::string_view line)> observer);

}  // namespace velquarin::core
