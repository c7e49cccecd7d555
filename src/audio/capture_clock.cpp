/*
 * The capture's real clock: milliseconds from the steady clock, and condition-variable waits that
 * end early once the predicate holds.
 */
#include "audio/capture_clock.h"

#include <chrono>

namespace velquarin::audio {
namespace {

class SteadyCaptureClock final : public CaptureClock {
 public:
  std::int64_t nowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms,
               const std::function<bool()>& done) override {
    // A negative wait becomes zero, so done is tested and the call returns without sleeping.
    cv.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), done);
  }
};

}  // namespace

std::shared_ptr<CaptureClock> steadyCaptureClock() {
  static const std::shared_ptr<CaptureClock> clock = std::make_shared<SteadyCaptureClock>();
  return clock;
}

}  // namespace velquarin::audio
