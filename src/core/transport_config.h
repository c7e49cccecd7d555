// Shared state of the HTTP and WebSocket mechanisms (internal to core).
#pragma once

#include <optional>

#include "core/transport_testing.h"

namespace velquarin::core {

std::optional<ConnectOverride> currentConnectOverride();
TransportTimeouts currentTransportTimeouts();
std::function<void()> currentUpgradeRequestHook();
NameLookup currentNameLookup();
std::function<std::chrono::steady_clock::time_point()> currentWebSocketClock();

}  // namespace velquarin::core
