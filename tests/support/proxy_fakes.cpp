/*
 * Provides proxy fakes. DeadProxy owns a loopback TCP socket on an ephemeral port, listening only
 * for Kind::mute. ProxyEnvironment sets https_proxy after clearing the other proxy variables it
 * lists, and installs test transport timeouts, which its destructor resets.
 */
#include "support/proxy_fakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/http_client.h"

namespace velquarin::test {
namespace {

// A TCP socket bound to an ephemeral loopback port; listening when asked.
int boundSocket(bool listening, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("proxy fake: socket: ") + std::strerror(errno));
  // Port 0 lets the kernel pick a free port, and getsockname reads that port back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 16) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved before close, which may overwrite it.
    const std::string error = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("proxy fake: bind: " + error);
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// A bound socket that is not listening refuses connections; a listening one completes them into
// its backlog, and nothing ever reads them.
DeadProxy::DeadProxy(Kind kind) { socket_ = boundSocket(kind == Kind::mute, port_); }
DeadProxy::~DeadProxy() { ::close(socket_); }

ProxyEnvironment::ProxyEnvironment(const std::string& httpsProxy, const core::TransportTimeouts& timeouts) {
  core::initHttpClient();
  // With no_proxy and NO_PROXY cleared, no host is exempt from the proxy set next.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env_.unset(name);
  }
  env_.set("https_proxy", httpsProxy);
  core::setTransportTimeoutsForTesting(timeouts);
}

ProxyEnvironment::~ProxyEnvironment() { core::setTransportTimeoutsForTesting({}); }

}  // namespace velquarin::test
