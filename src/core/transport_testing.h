// Test-only controls of the HTTP and WebSocket clients. The program never
// includes this header; nothing in the settings or the environment reaches
// these values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
void setConnectOverrideForTesting(std::optional<ConnectOverride> override);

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
// Replaces the time-outs; pass {} for the program's own.
void setTransportTimeoutsForTesting(const TransportTimeouts& timeouts);

// Looks up a host name for the WebSocket client in place of the system's
// resolver, so that a test can make the lookup hang or fail: the addresses
// ("127.0.0.1", "::1"), none when the name is unknown. It runs on a thread of
// its own that nothing waits for, so it must own whatever it uses. With a
// connect override, the port is the override's. Pass {} to remove it.
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;
void setNameLookupForTesting(NameLookup lookup);

// Runs on a WebSocket's I/O thread while its upgrade request is built, so a
// test can throw there as the HTTP library would. Pass {} to remove it.
void setUpgradeRequestHookForTesting(std::function<void()> hook);

// The clock the WebSocket client's silence watch reads, for connections made
// from now on, so that a test can make time jump as it does for a process
// that was stopped. Pass {} for the steady clock.
void setWebSocketClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace velquarin::core
