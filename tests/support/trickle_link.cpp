/*
 * Relays loopback TCP connections to a server port and throttles only the server-to-client
 * direction while a rate is set. The constructor binds a listener on a port the kernel chooses and
 * starts one accept thread. Each accepted client gets a new connection to the server and two pump
 * threads, one per direction. Every thread polls with a short timeout so it notices stopping_,
 * which the destructor sets before joining the threads and closing the recorded sockets.
 */
#include "support/trickle_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/loopback_address.h"

namespace velquarin::test {
namespace {

constexpr int kLookMs = 50;  // how often a waiting thread looks at the stop flag
constexpr auto kTrickleStep = std::chrono::milliseconds(100);

// Waits until `fd` can be read or the relay stops; false when it stops.
bool readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd waiting{fd, POLLIN, 0};
    // EINTR polls again; any other error ends the wait as though the relay were stopping.
    const int ready = ::poll(&waiting, 1, kLookMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

TrickleLink::TrickleLink(std::uint16_t serverPort) : serverPort_(serverPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one it
  // chose.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("trickle link: listen: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TrickleLink::~TrickleLink() {
  stopping_ = true;
  // The acceptor is joined first, so pumps_ no longer grows while it is walked.
  acceptor_.join();
  for (auto& pump : pumps_) pump.join();
  for (const int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void TrickleLink::acceptLoop() {
  while (readable(listener_, stopping_)) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(serverPort_);
    std::lock_guard lock(mutex_);
    // The client is recorded before the server socket is checked, so the destructor closes it even
    // when no relay starts.
    sockets_.push_back(client);
    if (server < 0) continue;
    sockets_.push_back(server);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    pumps_.emplace_back([this, client, server] { pump(client, server, false); });
    pumps_.emplace_back([this, client, server] { pump(server, client, true); });
  }
}

// Copies until either side ends, then ends both, so the other pump stops too.
void TrickleLink::pump(int from, int to, bool downstream) {
  std::vector<char> buffer(64 * 1024);
  while (readable(from, stopping_)) {
    // The rate is read again on every pass, so setDownstreamRate takes effect at the next read.
    const std::size_t rate = downstream ? rate_.load() : 0;
    // A tenth of the rate every 100 ms gives that many bytes a second: 1500 B/s reads at most 150
    // bytes and then sleeps. Any rate under 10 still moves 1 byte a step.
    const std::size_t piece = rate == 0 ? buffer.size() : std::max<std::size_t>(1, rate / 10);
    const ssize_t got = ::recv(from, buffer.data(), piece, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !sendAll(to, buffer.data(), static_cast<std::size_t>(got))) break;
    if (rate != 0) std::this_thread::sleep_for(kTrickleStep);
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace velquarin::test
