// A loopback port that never answers a connection: it listens, but its queue
// of connections waiting to be accepted is kept full, so the kernel drops
// every further request and a client waits as for a host that has gone.
//
//   SilentListener silent;
//   ConnectOverrideScope route({{"api.deepgram.com", silent.port()}});
//   auto response = core::httpGet("https://api.deepgram.com/v1/models", {});  // ends at the connect bound
#pragma once

#include <cstdint>
#include <vector>

namespace velquarin::test {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;  // the connections that fill the queue
  std::uint16_t port_ = 0;
};

}  // namespace velquarin::test
