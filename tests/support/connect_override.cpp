/*
 * Installs a connect override and client time-outs in the core HTTP client for the life of a scope
 * object, and supplies two time-out sets.
 */
#include "support/connect_override.h"

#include "core/http_client.h"
#include "support/test_certificates.h"

namespace velquarin::test {

ConnectOverrideScope::ConnectOverrideScope(std::map<std::string, std::uint16_t> hosts,
                                           const core::TransportTimeouts& timeouts) {
  core::initHttpClient();
  core::setConnectOverrideForTesting(core::ConnectOverride{std::move(hosts), testCaFile()});
  core::setTransportTimeoutsForTesting(timeouts);
}

ConnectOverrideScope::~ConnectOverrideScope() {
  // The override is cleared and the time-outs go back to a default-constructed set, not to
  // whatever was in force before the scope.
  core::setConnectOverrideForTesting(std::nullopt);
  core::setTransportTimeoutsForTesting({});
}

core::TransportTimeouts shortTimeouts() {
  using std::chrono::milliseconds;
  // The five durations fill TransportTimeouts' first five fields in declaration order.
  return core::TransportTimeouts{milliseconds(1000), milliseconds(400), milliseconds(400), milliseconds(400),
                                 milliseconds(300)};
}

core::TransportTimeouts patientTimeouts() {
  using std::chrono::milliseconds;
  core::TransportTimeouts timeouts{milliseconds(30000), milliseconds(60000), milliseconds(60000), milliseconds(60000),
                                   milliseconds(10000)};
  // ping and silence are set by name afterwards.
  timeouts.ping = milliseconds(2000);
  timeouts.silence = milliseconds(60000);
  return timeouts;
}

}  // namespace velquarin::test
