// The tests' clock. Time stands still until something moves it: the test,
// with advance(), or a wait or sleep that nothing ended early.
//
// Two ways to treat such a wait:
//   - jump (the default): it returns at once and moves the clock on by its
//     full length, so a 30 s schedule runs in microseconds. A condition wait
//     first waits 1 ms of real time, and a sleep pauses 200 us, so that
//     wake-ups and work from other threads get through.
//   - hold: it blocks until advance() carries the clock to its end, or its
//     condition or abort holds. advance() releases the waits in the order of
//     their ends, each seeing the clock at its own end.
//
//   test::FakeClock clock{1000s};
//   CaptureSupervisor supervisor(backend, clock);
//   ...
//   EXPECT_EQ(clock.waits(), (std::vector<int>{250, 1000}));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace velquarin::test {

class FakeClock final : public core::Clock {
 public:
  enum class Mode { jump, hold };

  FakeClock() = default;
  explicit FakeClock(std::chrono::milliseconds start) : now_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint now() override;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
               const std::function<bool()>& done) override;
  bool sleepFor(std::chrono::milliseconds duration, const std::function<bool()>& abort) override;
  using core::Clock::sleepFor;

  void setMode(Mode mode);
  // Moves the clock on, releasing held waits whose end it reaches.
  void advance(std::chrono::milliseconds by);
  // The clock as milliseconds since its epoch.
  std::int64_t nowMs();

  // The length of every wait and sleep that was not held, in order; 0 for
  // one that its condition or abort ended.
  std::vector<int> waits() const;
  int sleeps() const;
  // How many waits and sleeps are held now.
  int held() const;

 private:
  // Blocks a held wait until the clock reaches `end` or `over` holds; true
  // when the clock got there.
  bool holdUntil(std::chrono::nanoseconds end, const std::function<bool()>& over);
  void jumpBy(std::chrono::milliseconds by, int recorded);

  mutable std::mutex mutex_;
  std::condition_variable moved_;
  std::chrono::nanoseconds now_{0};
  Mode mode_ = Mode::jump;
  std::vector<int> waits_;
  int sleeps_ = 0;
  std::vector<std::chrono::nanoseconds> heldEnds_;  // of the held waits
};

}  // namespace velquarin::test
