/*
 * A mutex-guarded deque with one condition variable: the capture side pushes and drops the oldest
 * at capacity, and the consumer's pop blocks until a frame arrives or a stop.
 */
#include "audio/frame_queue.h"

#include <utility>

namespace velquarin::audio {

FrameQueue::FrameQueue(core::Clock& clock) : clock_(clock) {}

void FrameQueue::push(AudioFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= kCapacity) {
      frames_.pop_front();
    }
    frames_.push_back(std::move(frame));
  }
  ready_.notify_one();
}

AudioFrame FrameQueue::pop(int timeoutMs) {
  std::unique_lock lock(mutex_);
  clock_.waitFor(lock, ready_, std::chrono::milliseconds(timeoutMs), [this] { return !frames_.empty() || stopping_; });
  // A timeout, or a stop with nothing queued, gives the empty frame. While stopping, frames still
  // queued come out one per call.
  if (frames_.empty()) {
    return {};
  }
  AudioFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void FrameQueue::setStopping(bool stopping) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = stopping;
  }
  ready_.notify_all();
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace velquarin::audio
