// The bounded hand-over between the pipeline's threads (spans, phrases, live
// chunks). The bound is a duration of audio: when a consumer falls behind, the
// oldest audio goes and the amount is reported by the consumer, so the backlog
// never exceeds about a minute and what was said last is still typed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/sample_rate.h"

namespace velquarin::app {

inline constexpr std::int64_t kAudioQueueCapMs = 60000;

template <class Item>
class AudioQueue {
 public:
  explicit AudioQueue(std::int64_t capMs = kAudioQueueCapMs) : capMs_(capMs) {}
  AudioQueue(const AudioQueue&) = delete;
  AudioQueue& operator=(const AudioQueue&) = delete;

  // Duration of an item's samples in whole milliseconds.
  static std::int64_t durationMs(const Item& item) {
    return static_cast<std::int64_t>(item.samples.size()) * 1000 / core::kSampleRate;
  }

  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      queuedMs_ += durationMs(item);
      items_.push_back(std::move(item));
      dropOldestOverCap();
    }
    wake_.notify_one();
  }

  // The oldest item, waiting at most waitMs for one. Only an item or the
  // deadline ends the wait; a bare wake-up does not.
  std::optional<Item> pop(int waitMs) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && waitMs > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      wake_.wait_until(lock, deadline, [this] { return !items_.empty(); });
    }
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    queuedMs_ -= durationMs(item);
    return item;
  }

  // Empties the queue; what was dropped before stays to be reported.
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    queuedMs_ = 0;
  }

  std::int64_t takeDroppedMs() {
    std::lock_guard lock(mutex_);
    return std::exchange(droppedMs_, 0);
  }

  void wakeAll() { wake_.notify_all(); }

  std::int64_t queuedMs() const {
    std::lock_guard lock(mutex_);
    return queuedMs_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // An item that opens or closes a live span must survive an overflow, or the
  // consumer would merge two utterances or leave one open.
  static bool marksSpan(const Item& item) {
    if constexpr (requires {
                    item.spanStart;
                    item.spanEnd;
                  }) {
      return item.spanStart || item.spanEnd;
    } else {
      return false;
    }
  }

  void dropOldestOverCap() {
    while (queuedMs_ > capMs_ && items_.size() > 1) {
      // The newest item always stays; among the others the oldest one that
      // holds audio goes (a marker only loses its samples).
      auto it = items_.begin();
      const auto last = std::prev(items_.end());
      while (it != last && durationMs(*it) == 0) ++it;
      if (it == last) return;
      const std::int64_t ms = durationMs(*it);
      queuedMs_ -= ms;
      droppedMs_ += ms;
      if (marksSpan(*it)) {
        it->samples = {};
      } else {
        items_.erase(it);
      }
    }
  }

  const std::int64_t capMs_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;
  std::int64_t queuedMs_ = 0;
  std::int64_t droppedMs_ = 0;
};

// The consumer's step: reports the audio dropped since the last one (WARN
// `overflowMessage` with `ms`), then waits up to `waitMs` for the next item.
template <class Item>
std::optional<Item> popReportingDrops(AudioQueue<Item>& queue, std::string_view overflowMessage, int waitMs) {
  const std::int64_t dropped = queue.takeDroppedMs();
  if (dropped > 0) core::logWarn("velquarinApp", overflowMessage, core::logField("ms", dropped));
  return queue.pop(waitMs);
}

}  // namespace velquarin::app
