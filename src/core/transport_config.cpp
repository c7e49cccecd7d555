#include "core/transport_config.h"

#include <mutex>

namespace velquarin::core {
namespace {

struct TransportConfig {
  std::mutex mutex;
  std::optional<ConnectOverride> override;
  TransportTimeouts timeouts;
  std::function<void()> upgradeRequestHook;
  NameLookup nameLookup;
  std::function<std::chrono::steady_clock::time_point()> webSocketClock;
};

TransportConfig& config() {
  static TransportConfig state;
  return state;
}

}  // namespace

void setConnectOverrideForTesting(std::optional<ConnectOverride> override) {
  std::lock_guard lock(config().mutex);
  config().override = std::move(override);
}

void setTransportTimeoutsForTesting(const TransportTimeouts& timeouts) {
  std::lock_guard lock(config().mutex);
  config().timeouts = timeouts;
}

void setUpgradeRequestHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(config().mutex);
  config().upgradeRequestHook = std::move(hook);
}

void setNameLookupForTesting(NameLookup lookup) {
  std::lock_guard lock(config().mutex);
  config().nameLookup = std::move(lookup);
}

std::optional<ConnectOverride> currentConnectOverride() {
  std::lock_guard lock(config().mutex);
  return config().override;
}

TransportTimeouts currentTransportTimeouts() {
  std::lock_guard lock(config().mutex);
  return config().timeouts;
}

std::function<void()> currentUpgradeRequestHook() {
  std::lock_guard lock(config().mutex);
  return config().upgradeRequestHook;
}

NameLookup currentNameLookup() {
  std::lock_guard lock(config().mutex);
  return config().nameLookup;
}

void setWebSocketClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(config().mutex);
  config().webSocketClock = std::move(now);
}

std::function<std::chrono::steady_clock::time_point()> currentWebSocketClock() {
  std::lock_guard lock(config().mutex);
  return config().webSocketClock;
}

}  // namespace velquarin::core
