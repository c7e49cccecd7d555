// The program's one source of time: what time it is on a monotonic clock, a
// sleep and a condition-variable wait. Everything that waits or measures for
// a rule (retry pauses, watchdogs, deadlines, poll limits, the rewrite's
// answer limit) asks a Clock it was given, so that tests can pass a fake one
// and run a 30 s schedule in milliseconds.
//
// A Clock outlives everything that was given it. The program uses
// steadyClock(); tests use test::FakeClock (tests/support/fake_clock.h).
//
// Both waits end early on their caller's condition: a wait when `done` holds
// (checked under the caller's lock, as a condition variable's predicate is),
// a sleep when `abort` holds (a stop flag, looked at from time to time; it
// needs no notification).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velquarin::core {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint now() = 0;
  // Waits on `cv` (with `lock` held on entry and on return) until `done`
  // holds or `timeout` has passed; returns done(). A negative timeout is 0.
  virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
  // Sleeps for `duration`, or less once `abort` holds; true when the whole
  // duration passed without an abort.
  virtual bool sleepFor(std::chrono::milliseconds duration, const std::function<bool()>& abort) = 0;
  // A sleep that nothing ends early.
  bool sleepFor(std::chrono::milliseconds duration) {
    return sleepFor(duration, [] { return false; });
  }
};

// The steady clock, real waits and sleeps; one instance for the process.
Clock& steadyClock();

// Whole milliseconds from `since` to `until`, rounded down, as the reports
// write them.
inline std::int64_t elapsedMs(Clock::TimePoint since, Clock::TimePoint until) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(until - since).count();
}

}  // namespace velquarin::core
