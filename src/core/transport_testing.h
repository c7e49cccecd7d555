// Test-only controls of the HTTP and WebSocket clients (transport_config.h).
// They are defined in the velquarin_core_testing library (src/core/testing),
// which only the tests link: the program carries none of them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/transport_config.h"

namespace velquarin::core {

// Connections for the override's hosts go to the loopback port instead
// (ConnectOverride); pass nullopt to remove it.
void setConnectOverrideForTesting(std::optional<ConnectOverride> override);

// Replaces the time-outs; pass {} for the program's own.
void setTransportTimeoutsForTesting(const TransportTimeouts& timeouts);

// Replaces the WebSocket client's name lookup (NameLookup), so that a test can
// make the lookup hang or fail. Pass {} to remove it.
void setNameLookupForTesting(NameLookup lookup);

// Runs on a WebSocket's I/O thread while its upgrade request is built, so a
// test can throw there as the HTTP library would. Pass {} to remove it.
void setUpgradeRequestHookForTesting(std::function<void()> hook);

// The clock the WebSocket client's silence watch reads, for connections made
// from now on, so that a test can make time jump as it does for a process
// that was stopped. Pass {} for the steady clock.
void setWebSocketClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace velquarin::core
