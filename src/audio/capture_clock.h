// The clock behind the capture's waits (retries, the frame wait) and its 10 s
// rule, replaceable so that tests run the schedule in milliseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace velquarin::audio {

class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual std::int64_t nowMs() = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `done` holds or
  // `ms` milliseconds have passed.
  virtual void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms,
                       const std::function<bool()>& done) = 0;
};

// The steady clock and real waits; one shared instance.
std::shared_ptr<CaptureClock> steadyCaptureClock();

}  // namespace velquarin::audio
