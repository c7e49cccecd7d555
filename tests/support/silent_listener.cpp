#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/loopback_address.h"

namespace velquarin::test {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("silent listener: ") + what + ": " + std::strerror(errno));
}

// Whether a connection started without blocking completes soon.
bool connectsSoon(int fd, std::uint16_t port) {
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) fail("connect");
  pollfd waiting{fd, POLLOUT, 0};
  return ::poll(&waiting, 1, 200) > 0;
}

}  // namespace

SilentListener::SilentListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listen");
  }
  port_ = ntohs(address.sin_port);
  // Nothing is ever accepted: connect until one is no longer answered.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    queued_.push_back(fd);
    if (!connectsSoon(fd, port_)) return;
  }
  throw std::runtime_error("silent listener: every connection was answered");
}

SilentListener::~SilentListener() {
  for (const int fd : queued_) ::close(fd);
  ::close(listener_);
}

}  // namespace velquarin::test
