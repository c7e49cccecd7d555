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

namespace velquarin::core {

// Sends connections for the named hosts to 127.0.0.1:port instead of the
// address the name resolves to. The host name stays the real one for the
// Host header, SNI and the certificate check, which trusts only `caFile`
// while an override is set. Hosts not in the map are refused.
struct ConnectOverride {
  std::map<std::string, std::uint16_t> hosts;
  std::filesystem::path caFile;
};
void setConnectOverrideForTesting(std::optional<ConnectOverride> override);

struct TransportTimeouts {
  std::chrono::milliseconds connect{5000};      // resolve and TCP connect (HTTP: TLS too)
  std::chrono::milliseconds noProgress{30000};  // HTTP: sending or receiving stalls this long
  std::chrono::milliseconds upgrade{30000};     // WebSocket: TLS handshake and upgrade answer
  std::chrono::milliseconds send{30000};        // WebSocket: one whole message
  std::chrono::milliseconds closeWait{1000};    // WebSocket: the peer's answer to our close
};
// Replaces the time-outs; pass {} for the program's own.
void setTransportTimeoutsForTesting(const TransportTimeouts& timeouts);

// Runs on a WebSocket's I/O thread while its upgrade request is built, so a
// test can throw there as the HTTP library would. Pass {} to remove it.
void setUpgradeRequestHookForTesting(std::function<void()> hook);

}  // namespace velquarin::core
