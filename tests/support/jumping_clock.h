// The clock of the WebSocket client's silence watch, ahead of the steady
// clock by what `jump` adds: the time that a process which was stopped (or a
// machine that slept) finds gone when it runs again. For the connections
// made while the object lives.
//
//   JumpingClock clock;
//   socket.connect(...);
//   clock.jump(30s);  // as if the process had been stopped for 30 s
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/transport_testing.h"

namespace velquarin::test {

class JumpingClock {
 public:
  JumpingClock() {
    core::setWebSocketClockForTesting(
        [ahead = ahead_] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load()); });
  }
  ~JumpingClock() { core::setWebSocketClockForTesting({}); }
  JumpingClock(const JumpingClock&) = delete;
  JumpingClock& operator=(const JumpingClock&) = delete;

  void jump(std::chrono::milliseconds by) { *ahead_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ahead_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace velquarin::test
