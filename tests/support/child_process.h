// A program started by a test, with pipes to its stdin and stdout, that dies
// with the test: it is killed when this object goes, and the kernel stops it
// (SIGKILL) should the test process itself die first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velquarin::test {

class ChildProcess {
 public:
  // argv[0] is the program's path. `environment` entries are added to (or
  // replace those of) the test's own environment; `quiet` sends the child's
  // stderr to /dev/null. Throws std::runtime_error when the program cannot be
  // started.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment = {}, bool quiet = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `text` to the child's stdin; false when the pipe is closed.
  bool write(const std::string& text);
  // One line of the child's stdout without its "\n", or nothing when the
  // child closed stdout or nothing came within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Closes the child's stdin (a well-behaved child then ends).
  void closeStdin();

  // Closes stdin and waits up to `grace` for the child to end; then SIGTERM,
  // and SIGKILL when that is not heeded within a second. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // SIGTERM now, then as stop().
  void terminate();
  // True while the child has not ended.
  bool running();
  // Waits up to `limit` for the child to end by itself: its exit status (128 +
  // the signal when a signal ended it), or nothing while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int exitStatus_ = -1;  // once reaped by running()
};

}  // namespace velquarin::test
