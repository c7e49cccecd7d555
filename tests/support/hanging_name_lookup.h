// Replaces the WebSocket client's name lookup for the life of the object:
// every lookup answers 127.0.0.1, after holding back for `hold` (a lookup that
// hangs, as one does while the name servers are gone). The destructor
// removes the replacement and lets lookups still held back answer at once,
// to nobody: what they answer must not be used.
//
//   HangingNameLookup lookup(10s);
//   ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
//   socket.connect(...);  // fails at the connect bound, not after 10 s
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace velquarin::test {

class HangingNameLookup {
 public:
  explicit HangingNameLookup(std::chrono::milliseconds hold);
  ~HangingNameLookup();
  HangingNameLookup(const HangingNameLookup&) = delete;
  HangingNameLookup& operator=(const HangingNameLookup&) = delete;

  // For lookups that begin from now on.
  void holdFor(std::chrono::milliseconds hold);
  std::size_t begun() const;
  std::size_t answered() const;
  // Waits until `count` lookups have begun.
  bool waitForBegun(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Gate;

 private:
  std::shared_ptr<Gate> gate_;  // shared with lookups that outlive this object
};

}  // namespace velquarin::test
