#include "core/transport_config.h"

#include <mutex>

namespace velquarin::core {
namespace {

struct TransportConfig {
  std::mutex mutex;
  std::optional<ConnectOverride> override;
  TransportTimeouts timeouts;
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

std::optional<ConnectOverride> currentConnectOverride() {
  std::lock_guard lock(config().mutex);
  return config().override;
}

TransportTimeouts currentTransportTimeouts() {
  std::lock_guard lock(config().mutex);
  return config().timeouts;
}

}  // namespace velquarin::core
