#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "injection/display_runtime_files.h"

namespace velquarin::app {
namespace {

std::string describeDisplay(const std::string& displayName) {
  if (!displayName.empty()) return displayName;
  const char* fromEnvironment = std::getenv("DISPLAY");
  return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : "(no DISPLAY)";
}

// The process id the holder wrote, as text; empty when unreadable.
std::string holderOf(int fd) {
  char buffer[32] = {};
  const ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < got && buffer[i] >= '0' && buffer[i] <= '9'; ++i) pid += buffer[i];
  return pid;
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& displayName) {
  const auto path = injection::displayRuntimePath("instance", displayName);
  // Close-on-exec: a program started from here must not keep the lock alive.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open the lock file " + path.string() + ": " + std::strerror(errno));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string holder = holderOf(fd);
    close(fd);
    if (error == EWOULDBLOCK) {
      throw std::runtime_error("Velquarin already runs on display " + describeDisplay(displayName) +
                               (holder.empty() ? std::string() : " (process " + holder + ")") +
                               "; this copy exits so that text is not typed twice");
    }
    throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(error));
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // A failed write leaves the lock held all the same; only a second copy's
  // message then lacks the process id.
  [[maybe_unused]] const bool written =
      ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd));
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace velquarin::app
