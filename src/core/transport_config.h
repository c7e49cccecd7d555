// The HTTP and WebSocket clients' process-wide controls (internal to core).
// The clients read them here; only the test hooks change them
// (transport_testing.h, in the velquarin_core_testing library that the
// program does not link), so in the program they keep their defaults. Nothing
// in the settings or the environment reaches these values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velquarin::core {

// Sends connections for the named hosts to 127.0.0.1:port instead of the
// address the name resolves to. The host name stays the real one for the
// Host header, SNI and the certificate check, which trusts only `caFile`
// while an override is set. Hosts not in the map are refused.
//
// With `proxied`, the route is resolved as the program does (environment,
// then desktop) and the hosts are reachable only through the proxy it names:
// the client asks the proxy for a tunnel to 127.0.0.1:port, as libcurl does
// for a redirected connection, and a direct route is refused.
struct ConnectOverride {
  std::map<std::string, std::uint16_t> hosts;
  std::filesystem::path caFile;
  bool proxied = false;
};

struct TransportTimeouts {
  std::chrono::milliseconds connect{5000};      // resolve and TCP connect (HTTP: TLS too)
  std::chrono::milliseconds noProgress{30000};  // HTTP: sending or receiving stalls this long
  std::chrono::milliseconds upgrade{30000};     // WebSocket: TLS handshake and upgrade answer
  std::chrono::milliseconds send{30000};        // WebSocket: one whole message
  std::chrono::milliseconds closeWait{1000};    // WebSocket: the peer's answer to our close
  // WebSocket, while a receive waits: heard nothing this long, a ping goes
  // out; heard nothing, not even a pong, for `silence`, the connection is lost.
  std::chrono::milliseconds ping{2000};
  std::chrono::milliseconds silence{6000};
  // HTTP: the whole exchange, however it trickles; the upload's time on a slow
  // link is added for large bodies.
  std::chrono::milliseconds answerDeadline{120000};
};

// Looks up a host name for the WebSocket client in place of the system's
// resolver: the addresses ("127.0.0.1", "::1"), none when the name is unknown.
// It runs on a thread of its own that nothing waits for, so it must own
// whatever it uses. With a connect override, the port is the override's.
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;

// Copies taken under the lock, for one request or connection.
std::optional<ConnectOverride> currentConnectOverride();
TransportTimeouts currentTransportTimeouts();
std::function<void()> currentUpgradeRequestHook();
NameLookup currentNameLookup();
std::function<std::chrono::steady_clock::time_point()> currentWebSocketClock();

// The controls themselves. The functions above read them; the test hooks
// write them, under `mutex`.
struct TransportConfig {
  std::mutex mutex;
  std::optional<ConnectOverride> override;
  TransportTimeouts timeouts;
  std::function<void()> upgradeRequestHook;                               // empty: none
  NameLookup nameLookup;                                                  // empty: the system's resolver
  std::function<std::chrono::steady_clock::time_point()> webSocketClock;  // empty: the steady clock
};
TransportConfig& transportConfig();

}  // namespace velquarin::core
