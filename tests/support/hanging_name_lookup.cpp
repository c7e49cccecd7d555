/*
 * Replaces the name lookup with one that blocks each call on a shared Gate until the hold passes
 * or the destructor releases it, then answers 127.0.0.1. The lambda holds the Gate by shared_ptr,
 * so lookups still waiting after the object is gone keep it alive. One mutex guards the hold,
 * release flag and counters, and one condition variable signals each change, so tests can wait for
 * lookups to begin.
 */
#include "support/hanging_name_lookup.h"

#include <condition_variable>
#include <mutex>

#include "core/transport_testing.h"

namespace velquarin::test {

struct HangingNameLookup::Gate {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::chrono::milliseconds hold{0};
  bool released = false;
  std::size_t begun = 0;
  std::size_t answered = 0;
};

HangingNameLookup::HangingNameLookup(std::chrono::milliseconds hold) : gate_(std::make_shared<Gate>()) {
  gate_->hold = hold;
  // The Gate is captured by value rather than `this`, so a lookup running past the destructor
  // touches no freed memory.
  core::setNameLookupForTesting([gate = gate_](const std::string&) {
    std::unique_lock lock(gate->mutex);
    ++gate->begun;
    gate->changed.notify_all();
    // The hold is read once, when the wait starts. A zero hold answers at once, and a release ends
    // every pending wait early.
    gate->changed.wait_for(lock, gate->hold, [&] { return gate->released; });
    ++gate->answered;
    gate->changed.notify_all();
    return std::vector<std::string>{"127.0.0.1"};
  });
}

HangingNameLookup::~HangingNameLookup() {
  // The lookup is uninstalled first; then the release lets any lookups still waiting answer right
  // away.
  core::setNameLookupForTesting({});
  std::lock_guard lock(gate_->mutex);
  gate_->released = true;
  gate_->changed.notify_all();
}

void HangingNameLookup::holdFor(std::chrono::milliseconds hold) {
  std::lock_guard lock(gate_->mutex);
  gate_->hold = hold;
}

std::size_t HangingNameLookup::begun() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->begun;
}

std::size_t HangingNameLookup::answered() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->answered;
}

bool HangingNameLookup::waitForBegun(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(gate_->mutex);
  return gate_->changed.wait_for(lock, timeout, [&] { return gate_->begun >= count; });
}

}  // namespace velquarin::test
