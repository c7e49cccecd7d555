/*
 * Runs a caller's function in a forked child and brings its string result back through a pipe,
 * while the parent polls every 5 ms for the child's exit, a time limit and a resident-memory
 * limit, and kills the child at either bound. The memory limit is the parent's own resident size
 * at the call plus the allowed growth, since a forked child starts with the parent's memory. The
 * rest makes the three kinds of file that bounded runs guard against, and gives each kind's name
 * and the words a refusal of it carries.
 */
#include "support/bounded_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velquarin::test {
namespace {

// Resident bytes of a process, from /proc; 0 when it cannot be read.
std::size_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0, resident = 0;
  // statm's first two fields are the total and resident sizes in pages; when the file is gone or
  // unreadable the read fails and 0 comes back, which never exceeds a limit.
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; any other failure or a zero-byte write ends the
    // loop, leaving the text cut short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

BoundedRun runBounded(const std::function<std::string()>& call, std::chrono::milliseconds limit,
                      std::size_t maxGrowthBytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // Taken before fork: e.g. 300 MiB resident now and the default 1 GiB growth lets the child reach
  // 1.3 GiB before it is killed.
  const std::size_t memoryLimit = residentBytes(::getpid()) + maxGrowthBytes;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // Only the write end is used in the child. An exception's text is sent like a result, so a
  // throwing call still counts as finished, with text starting "exception: ".
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      text = call();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    } catch (...) {
      text = "unknown exception";
    }
    writeAll(fds[1], text);
    ::_exit(0);  // no exit handlers of the test process in the child
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  BoundedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  int status = 0;
  // Each pass first drains what the pipe holds, so a child writing more than the pipe buffer can
  // hold is not blocked. It then checks exit, deadline and memory in that order.
  for (;;) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.text.append(buffer, static_cast<std::size_t>(n));
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      run.why = "the call had not returned after " + std::to_string(limit.count()) + " ms";
      break;
    }
    if (residentBytes(pid) > memoryLimit) {
      // The shift rounds down to whole MiB, so a 1.5 MiB bound reads as 1.
      run.why = "the call took more than " + std::to_string(maxGrowthBytes >> 20) + " MiB of memory";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child that crossed a bound is killed and reaped so no zombie is left; whatever partial text
  // it sent stays in run.text while finished stays false.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    // After exit the rest of the output is read; every write end is closed by now, so read returns
    // 0 once the pipe is empty.
    ssize_t n;
    char buffer[4096];
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.text.append(buffer, static_cast<std::size_t>(n));
    // The child always calls _exit(0), so anything else here means it was ended by a signal, e.g.
    // a crash; why then holds the raw wait status.
    run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.finished) run.why = "the child ended abnormally (status " + std::to_string(status) + ")";
  }
  ::close(fds[0]);
  return run;
}

void makeNamedPipe(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
  }
}

const char* shapeName(Unbounded shape) {
  switch (shape) {
    case Unbounded::namedPipe: return "named pipe";
    case Unbounded::linkToDevZero: return "link to /dev/zero";
    case Unbounded::sparseGiB: return "sparse 1 GiB file";
  }
  return "?";
}

const char* refusalOf(Unbounded shape) {
  switch (shape) {
    case Unbounded::namedPipe: return "it is a named pipe, not a regular file";
    case Unbounded::linkToDevZero: return "it is a device, not a regular file";
    case Unbounded::sparseGiB: return "it is 1073741824 bytes long";
  }
  return "?";
}

void makeUnboundedFile(const std::filesystem::path& path, Unbounded shape) {
  switch (shape) {
    case Unbounded::namedPipe: makeNamedPipe(path); return;
    // The link leads to a character device, so a reader following it never reaches end of file.
    case Unbounded::linkToDevZero: std::filesystem::create_symlink("/dev/zero", path); return;
    case Unbounded::sparseGiB: {
      // One byte is written, then the length is set to 2^30 = 1073741824 bytes, the figure
      // refusalOf quotes; the added length is a hole, not written data.
      std::ofstream(path, std::ios::binary).put('x');
      std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
      return;
    }
  }
}

}  // namespace velquarin::test
