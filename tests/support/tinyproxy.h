// A real HTTP proxy between a test's client and its loopback fakes: Debian's
// tinyproxy on a loopback port of its own, in the foreground, with its own
// configuration and log, gone with the object.
//
//   FakeWssServer server;
//   Tinyproxy proxy;
//   ScopedEnv env;
//   env.set("https_proxy", proxy.url());
//   ProxiedRouteScope route({{"api.deepgram.com", server.port()}});  // direct is refused
//   socket.connect("wss://api.deepgram.com/v1/listen", {});          // through tinyproxy
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/transport_testing.h"
#include "support/child_process.h"
#include "support/test_data.h"

namespace velquarin::test {

struct TinyproxyOptions {
  // With a user, every request must carry these credentials (407 without).
  std::string user;
  std::string password;
  // Tunnels only to this port (others get 403); 0: to any port.
  int onlyPort = 0;
};

class Tinyproxy {
 public:
  explicit Tinyproxy(TinyproxyOptions options = {});
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Why no tinyproxy can run here, or nothing when it can.
  static std::optional<std::string> unavailableReason();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", with "user:password@" when `withCredentials`.
  std::string url(bool withCredentials = false) const;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The tunnels it opened so far (its "CONNECT" lines).
  std::size_t tunnels() const;
  std::string log() const;
  // Waits until `count` tunnels have been asked for.
  bool waitForTunnels(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;

 private:
  TinyproxyOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// The test's connect override in its proxied form (transport_testing.h): the
// routed hosts are reachable only through the proxy the program's own route
// names, and the clients trust the test CA.
class ProxiedRouteScope {
 public:
  explicit ProxiedRouteScope(std::map<std::string, std::uint16_t> hosts, const core::TransportTimeouts& timeouts = {});
  ~ProxiedRouteScope();
  ProxiedRouteScope(const ProxiedRouteScope&) = delete;
  ProxiedRouteScope& operator=(const ProxiedRouteScope&) = delete;
};

}  // namespace velquarin::test
