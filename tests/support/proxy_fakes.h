// Loopback ports that stand for a proxy the network cannot use: one that is
// down (every connection refused) and one that takes connections and never
// answers. Set either as https_proxy, with the client's time-outs shortened.
//
//   DeadProxy down(DeadProxy::Kind::refusing);
//   ProxyEnvironment proxy("http://user:secret@127.0.0.1:" + std::to_string(down.port()));
//   auto response = core::httpGet("https://api.deepgram.com/v1/models", {});  // proxyTrouble set
#pragma once

#include <cstdint>
#include <string>

#include "core/transport_testing.h"
#include "support/scoped_env.h"

namespace velquarin::test {

// A loopback port behind which no proxy works.
class DeadProxy {
 public:
  enum class Kind {
    refusing,  // bound but not listening: the kernel refuses each connection
    mute,      // listening, so connections complete, but nothing is read or sent
  };
  explicit DeadProxy(Kind kind);
  ~DeadProxy();
  DeadProxy(const DeadProxy&) = delete;
  DeadProxy& operator=(const DeadProxy&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// For its life: `httpsProxy` is the environment's https_proxy, every other
// proxy variable (no_proxy too) is unset, and the client's time-outs are
// `timeouts`. No connection override is set, so requests go to the proxy.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& httpsProxy, const core::TransportTimeouts& timeouts);
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  ScopedEnv& env() { return env_; }

 private:
  ScopedEnv env_;
};

}  // namespace velquarin::test
