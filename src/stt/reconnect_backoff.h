// When a lost live connection is tried again. The first attempt after a loss
// is made at once, so little of the speech in flight is lost; each failed
// attempt doubles the wait before the next (1 s, 2 s, 4 s ... at most 30 s).
// A connection made by a reconnection that dies within 10 s counts as a
// failed attempt, so a provider that accepts the upgrade and then hangs up at
// once (a rejected key, a refused configuration) is retried ever more slowly,
// not in a tight loop.
#pragma once

#include <chrono>

namespace velquarin::stt {

class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstWait{1000};
  static constexpr std::chrono::milliseconds kMaxWait{30000};
  static constexpr std::chrono::milliseconds kQuickDeath{10000};

  // A connection that had been open for `lived` was lost; `reconnected`: it
  // was made by a reconnection. The wait before the first attempt: zero
  // unless a reconnection's connection died quickly.
  std::chrono::milliseconds afterLoss(std::chrono::milliseconds lived, bool reconnected);
  // An attempt failed: the wait before the next one.
  std::chrono::milliseconds afterFailedAttempt();

 private:
  std::chrono::milliseconds takeWait();

  std::chrono::milliseconds wait_ = kFirstWait;
};

}  // namespace velquarin::stt
