/*
 * Both paths share one wait value: each wait handed out doubles the next, and an afterLoss that
 * returns zero resets it to the first wait.
 */
#include "stt/reconnect_backoff.h"

#include <algorithm>

namespace velquarin::stt {

std::chrono::milliseconds ReconnectBackoff::afterLoss(std::chrono::milliseconds lived, bool reconnected) {
  if (!reconnected || lived >= kQuickDeath) {
    wait_ = kFirstWait;
    return std::chrono::milliseconds(0);
  }
  return takeWait();
}

std::chrono::milliseconds ReconnectBackoff::afterFailedAttempt() { return takeWait(); }

std::chrono::milliseconds ReconnectBackoff::takeWait() {
  const auto wait = wait_;
  wait_ = std::min(wait_ * 2, kMaxWait);
  return wait;
}

}  // namespace velquarin::stt
