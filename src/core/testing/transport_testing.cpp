/*
 * Test hooks that each replace one piece of the shared transport configuration (the connect
 * override, timeouts, name lookup, upgrade request hook or WebSocket clock), every assignment made
 * under that configuration's mutex. Passing nullopt to the connect override clears it.
 */
#include "core/transport_testing.h"

namespace velquarin::core {

void setConnectOverrideForTesting(std::optional<ConnectOverride> override) {
  std::lock_guard lock(transportConfig().mutex);
  transportConfig().override = std::move(override);
}

void setTransportTimeoutsForTesting(const TransportTimeouts& timeouts) {
  std::lock_guard lock(transportConfig().mutex);
  transportConfig().timeouts = timeouts;
}

void setNameLookupForTesting(NameLookup lookup) {
  std::lock_guard lock(transportConfig().mutex);
  transportConfig().nameLookup = std::move(lookup);
}

void setUpgradeRequestHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(transportConfig().mutex);
  transportConfig().upgradeRequestHook = std::move(hook);
}

void setWebSocketClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(transportConfig().mutex);
  transportConfig().webSocketClock = std::move(now);
}

}  // namespace velquarin::core
