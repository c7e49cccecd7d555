/*
 * Starts a program with fork and execve, with pipes to its stdin and stdout, and tracks it until
 * it is reaped. The constructor builds the environment and argument arrays before forking, so the
 * child only uses ready-made pointers. readLine collects stdout chunks in buffered_ and hands back
 * one line at a time. running() is the one place that reaps with WNOHANG and records exitStatus_,
 * and both waitForExit and stop poll it. stop moves from closed stdin to SIGTERM to SIGKILL, and
 * the destructor calls it, so the object's end ends the child.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

// The test process's own environment, read to build the child's.
extern char** environ;

namespace velquarin::test {
namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment, bool quiet) {
  if (argv.empty()) {
    throw std::runtime_error("ChildProcess needs a program");
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> merged;
  // The test's environment is copied first and `environment` is applied over it, so a key in both
  // takes the caller's value; entries without '=' are dropped and the map sorts the result by key.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (auto& [key, value] : environment) {
    merged[key] = value;
  }
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : merged) {
    envStrings.push_back(key + "=" + value);
  }
  std::vector<char*> envp;
  // These pointers lead into envStrings and argv, which must not change before execve.
  for (auto& text : envStrings) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& text : argv) args.push_back(text.data());
  args.push_back(nullptr);

  int toChild[2];
  int fromChild[2];
  // O_CLOEXEC keeps every pipe end out of the started program; dup2 clears the flag on its copies,
  // so only the new stdin and stdout survive execve.
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  // Read before fork so the child can tell whether its parent died before prctl took effect. Then
  // getppid differs and the child exits 127 at once instead of running unwatched.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    if (quiet) {
      const int devNull = ::open("/dev/null", O_WRONLY);
      if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
    }
    ::execve(args[0], args.data(), envp.data());
    // execve does not search PATH, so argv[0] must be a path; on failure the child exits 127,
    // which waitForExit then reports, while the constructor has already returned normally.
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  pid_ = pid;
  stdinFd_ = toChild[1];
  stdoutFd_ = fromChild[0];
  // A child that dies must not kill the test with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::write(const std::string& text) {
  std::size_t done = 0;
  // Stops once stdin was closed; writing to a child that has gone fails with EPIPE, since SIGPIPE
  // is ignored, and returns false.
  while (done < text.size() && stdinFd_ >= 0) {
    const ssize_t written = ::write(stdinFd_, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return done == text.size();
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // A line already buffered is returned before the pipe is read, so one read that brought
    // several lines serves several calls.
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (stdoutFd_ < 0) return std::nullopt;
    // The remaining time is computed again on each pass, so many short reads do not stretch the
    // wait past `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd poller{stdoutFd_, POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(stdoutFd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error closes stdout; the loop then returns a complete buffered line if
    // one is left, and a last fragment without '\n' is never returned.
    if (got <= 0) {
      closeFd(stdoutFd_);
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

void ChildProcess::closeStdin() { closeFd(stdinFd_); }

bool ChildProcess::running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    reaped_ = true;
    // E.g. exit(3) gives 3, and death by SIGTERM (15) gives 143.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // exitStatus_ stays -1 when stop reaped the child after SIGKILL, so nothing is reported then.
  if (exitStatus_ < 0) return std::nullopt;
  return exitStatus_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  closeStdin();
  if (pid_ > 0 && !reaped_) {
    // With the default 2000 ms grace, a child that ignores its closed stdin gets SIGTERM after 2 s
    // and SIGKILL a second later.
    auto deadline = Clock::now() + grace;
    bool termSent = false;
    while (running()) {
      if (Clock::now() >= deadline) {
        if (termSent) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          reaped_ = true;
          break;
        }
        ::kill(pid_, SIGTERM);
        termSent = true;
        deadline = Clock::now() + std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  closeFd(stdoutFd_);
}

// SIGTERM goes out at once, then stop waits its full grace before escalating to SIGKILL.
void ChildProcess::terminate() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
  }
  stop();
}

}  // namespace velquarin::test
