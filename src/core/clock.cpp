#include "core/clock.h"

#include <algorithm>
#include <thread>

namespace velquarin::core {
namespace {

// How often a sleep looks at its abort condition: stopping dictation never
// waits out a whole retry pause.
constexpr std::chrono::milliseconds kAbortLook{20};

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }

  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
               const std::function<bool()>& done) override {
    return cv.wait_for(lock, std::max(timeout, std::chrono::milliseconds(0)), done);
  }

  bool sleepFor(std::chrono::milliseconds duration, const std::function<bool()>& abort) override {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!abort()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kAbortLook));
    }
    return false;
  }
};

}  // namespace

Clock& steadyClock() {
  // Never destroyed, so that no thread still running at exit finds it gone.
  static SteadyClock* const clock = new SteadyClock;
  return *clock;
}

}  // namespace velquarin::core
