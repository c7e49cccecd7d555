// Routes the program's HTTP and WebSocket connections for chosen host names
// to loopback fakes, for the life of the object. The host name, SNI and
// certificate check stay the real ones; the clients trust only the test CA
// (support/test_certificates.h), and hosts that are not routed are refused,
// so no test reaches the network by mistake.
//
//   velquarin::test::FakeHttpsServer server;
//   velquarin::test::ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
//   auto response = velquarin::core::httpGet("https://api.deepgram.com/v1/models", {});
//
// It also shortens the client time-outs when given `timeouts`.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/transport_testing.h"

namespace velquarin::test {

class ConnectOverrideScope {
 public:
  explicit ConnectOverrideScope(std::map<std::string, std::uint16_t> hosts,
                                const core::TransportTimeouts& timeouts = {});
  ~ConnectOverrideScope();
  ConnectOverrideScope(const ConnectOverrideScope&) = delete;
  ConnectOverrideScope& operator=(const ConnectOverrideScope&) = delete;
};

// Time-outs short enough for tests that wait for one to fire.
core::TransportTimeouts shortTimeouts();

// Time-outs that no exchange with a loopback fake reaches, however loaded the
// machine and slow the build: for tests whose point is not a time-out.
core::TransportTimeouts patientTimeouts();

}  // namespace velquarin::test
