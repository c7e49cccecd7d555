// Shared state of the HTTP and WebSocket mechanisms (internal to core).
#pragma once

#include <optional>

#include "core/transport_testing.h"

namespace velquarin::core {

std::optional<ConnectOverride> currentConnectOverride();
TransportTimeouts currentTransportTimeouts();
std::function<void()> currentUpgradeRequestHook();
NameLookup currentNameLookup();

}  // namespace velquarin::core
