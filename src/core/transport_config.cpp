#include "core/transport_config.h"

namespace velquarin::core {

TransportConfig& transportConfig() {
  static TransportConfig state;
  return state;
}

std::optional<ConnectOverride> currentConnectOverride() {
  std::lock_guard lock(transportConfig().mutex);
  return transportConfig().override;
}

TransportTimeouts currentTransportTimeouts() {
  std::lock_guard lock(transportConfig().mutex);
  return transportConfig().timeouts;
}

std::function<void()> currentUpgradeRequestHook() {
  std::lock_guard lock(transportConfig().mutex);
  return transportConfig().upgradeRequestHook;
}

NameLookup currentNameLookup() {
  std::lock_guard lock(transportConfig().mutex);
  return transportConfig().nameLookup;
}

std::function<std::chrono::steady_clock::time_point()> currentWebSocketClock() {
  std::lock_guard lock(transportConfig().mutex);
  return transportConfig().webSocketClock;
}

}  // namespace velquarin::core
