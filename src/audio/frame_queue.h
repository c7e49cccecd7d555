// The bounded queue between the capture thread and the frame consumer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "audio/audio_capture.h"
#include "core/clock.h"

namespace velquarin::audio {

class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit FrameQueue(core::Clock& clock = core::steadyClock());

  // Appends a frame, dropping the oldest when kCapacity are already queued (a
  // consumer that falls behind loses the oldest audio, never the newest), and
  // wakes one waiter.
  void push(AudioFrame frame);
  // Waits at most timeoutMs until a frame is queued or the queue is stopping;
  // returns the oldest frame, or the empty frame when none is queued.
  AudioFrame pop(int timeoutMs);
  // While stopping, pop no longer waits. Set under the queue's own mutex, so
  // a consumer between its check and its wait cannot miss it.
  void setStopping(bool stopping);
  std::size_t size() const;

 private:
  core::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<AudioFrame> frames_;
  bool stopping_ = false;
};

}  // namespace velquarin::audio
