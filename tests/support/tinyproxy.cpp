/*
 * Runs tinyproxy as a foreground child on a loopback port, configured from TinyproxyOptions, and
 * reads its log file to count the tunnels it opened. The constructor picks a port, writes a config
 * file into its private temporary folder, starts the child and polls until the port accepts
 * connections. It retries with a new port up to five times. ProxiedRouteScope installs a connect
 * override and transport timeouts in the HTTP client for its lifetime and clears both on
 * destruction. Every log-based query reads the whole log file again.
 */
#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/http_client.h"
#include "support/test_certificates.h"

namespace velquarin::test {
namespace {

using namespace std::chrono_literals;

// unavailableReason checks only that this path exists, not that the program runs.
constexpr const char* kProgram = "/usr/bin/tinyproxy";

// A loopback port nobody listens on now; tinyproxy binds it a moment later.
std::uint16_t freePort() {
  // Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
  // closed before returning, so the port is only likely to be free; the constructor's retries
  // cover the case where something else takes it first.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("tinyproxy: no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() leaves fd negative, so connect fails and the answer is false.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> Tinyproxy::unavailableReason() {
  if (!std::filesystem::exists(kProgram)) return std::string("tinyproxy is not installed (scripts/install-deps)");
  return std::nullopt;
}

Tinyproxy::Tinyproxy(TinyproxyOptions options) : options_(std::move(options)) {
  if (auto reason = unavailableReason()) throw std::runtime_error(*reason);
  // The loop stops as soon as a child is kept. Each attempt rewrites the same config file with the
  // new port.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = freePort();
    const auto config = dir_.path() / "tinyproxy.conf";
    {
      std::ofstream out(config);
      out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
          << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\nLogLevel Connect\n";
      // An empty user means no authentication, whatever the password holds.
      if (!options_.user.empty()) out << "BasicAuth " << options_.user << " " << options_.password << "\n";
      if (options_.onlyPort != 0) out << "ConnectPort " << options_.onlyPort << "\n";
    }
    auto process = std::make_unique<ChildProcess>(std::vector<std::string>{kProgram, "-d", "-c", config.string()},
                                                  std::map<std::string, std::string>{}, true);
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Polls every 10 ms for up to 10 s, stopping early if the child exits.
    while (std::chrono::steady_clock::now() < end && process->running() && !accepts(port_)) {
      std::this_thread::sleep_for(10ms);
    }
    // Otherwise this attempt's child is dropped with the local unique_ptr and the loop tries
    // another port.
    if (process->running() && accepts(port_)) process_ = std::move(process);
  }
  // The log is included so a failed start shows what tinyproxy reported.
  if (!process_) throw std::runtime_error("tinyproxy did not start: " + log());
}

Tinyproxy::~Tinyproxy() {
  if (process_) process_->terminate();
}

std::string Tinyproxy::url(bool withCredentials) const {
  std::string credentials;
  if (withCredentials) credentials = options_.user + ":" + options_.password + "@";
  return "http://" + credentials + address();
}

std::string Tinyproxy::log() const {
  std::ifstream in(dir_.path() / "tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t Tinyproxy::tunnels() const {
  const std::string text = log();
  std::size_t count = 0;
  // Counts occurrences of "): CONNECT " in the log, the marker for the CONNECT lines logged at the
  // LogLevel Connect set in the config.
  for (auto at = text.find("): CONNECT "); at != std::string::npos; at = text.find("): CONNECT ", at + 1)) ++count;
  return count;
}

// The count is checked before the deadline, so a count already reached returns true even with a
// zero timeout.
bool Tinyproxy::waitForTunnels(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (tunnels() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ProxiedRouteScope::ProxiedRouteScope(std::map<std::string, std::uint16_t> hosts,
                                     const core::TransportTimeouts& timeouts) {
  // The HTTP client is initialised before the override is set. The override trusts testCaFile(),
  // so host certificates made with the default issuer verify.
  core::initHttpClient();
  core::setConnectOverrideForTesting(core::ConnectOverride{std::move(hosts), testCaFile(), true});
  core::setTransportTimeoutsForTesting(timeouts);
}

ProxiedRouteScope::~ProxiedRouteScope() {
  // Restores the defaults: no override, and default-constructed transport timeouts.
  core::setConnectOverrideForTesting(std::nullopt);
  core::setTransportTimeoutsForTesting({});
}

}  // namespace velquarin::test
