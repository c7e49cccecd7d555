// The program's clock and the tests' fake: that a stop ends a wait or a
// sleep at once, that neither ends early without one, and that the fake
// releases held waits in the order of their ends.
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace velquarin::core {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A stop raised from another thread, the way the program's owners raise
// theirs: the flag under the waiter's mutex, then a notification.
struct Stop {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> raised{false};

  void raise() {
    {
      std::lock_guard lock(mutex);
      raised = true;
    }
    cv.notify_all();
  }
};

// How each kind of wait blocks on `clock` for a minute unless `stop` ends it;
// returns what the clock returned.
struct Blocking {
  const char* name;
  bool expected;  // the return value when the stop ended it
  std::function<bool(Clock&, Stop&)> block;
};

std::vector<Blocking> blockings() {
  return {
      {"a sleep", false,
       [](Clock& clock, Stop& stop) { return clock.sleepFor(60s, [&] { return stop.raised.load(); }); }},
      {"a condition wait", true,
       [](Clock& clock, Stop& stop) {
         std::unique_lock lock(stop.mutex);
         return clock.waitFor(lock, stop.cv, 60s, [&] { return stop.raised.load(); });
       }},
  };
}

TEST(Clock, AStopEndsASleepAndAWaitAtOnce) {
  test::FakeClock held;
  held.setMode(test::FakeClock::Mode::hold);
  const struct {
    const char* name;
    Clock& clock;
  } clocks[] = {{"steady", steadyClock()}, {"fake, held", held}};
  for (const auto& c : clocks) {
    for (const Blocking& b : blockings()) {
      SCOPED_TRACE(std::string(c.name) + ", " + b.name);
      Stop stop;
      std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.raise();
      });
      const auto began = Steady::now();
      EXPECT_EQ(b.block(c.clock, stop), b.expected);
      // Far below the minute the wait asks for, with room for a loaded
      // sanitizer build.
      EXPECT_LT(Steady::now() - began, 10s);
      stopper.join();
    }
  }
}

TEST(Clock, TheSteadyClockWaitsItsWholeTimeWithoutAStop) {
  Clock& clock = steadyClock();
  std::mutex mutex;
  std::condition_variable cv;
  const struct {
    const char* name;
    std::chrono::milliseconds asked;
    std::chrono::milliseconds atLeast;
    bool expected;
    std::function<bool(std::chrono::milliseconds)> block;
  } cases[] = {
      {"sleep", 70ms, 70ms, true, [&](std::chrono::milliseconds d) { return clock.sleepFor(d, [] { return false; }); }},
      {"wait", 70ms, 70ms, false,
       [&](std::chrono::milliseconds d) {
         std::unique_lock lock(mutex);
         return clock.waitFor(lock, cv, d, [] { return false; });
       }},
      {"wait, negative", -5ms, 0ms, false,
       [&](std::chrono::milliseconds d) {
         std::unique_lock lock(mutex);
         return clock.waitFor(lock, cv, d, [] { return false; });
       }},
  };
  for (const auto& c : cases) {
    const auto began = Steady::now();
    EXPECT_EQ(c.block(c.asked), c.expected) << c.name;
    const auto took = Steady::now() - began;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, 10s) << c.name;
  }
}

TEST(FakeClock, AJumpingClockMovesByEveryWaitThatNothingEnded) {
  test::FakeClock clock{1000ms};
  std::mutex mutex;
  std::condition_variable cv;
  EXPECT_TRUE(clock.sleepFor(1s));
  {
    std::unique_lock lock(mutex);
    EXPECT_FALSE(clock.waitFor(lock, cv, 250ms, [] { return false; }));
    EXPECT_TRUE(clock.waitFor(lock, cv, 250ms, [] { return true; }));
  }
  EXPECT_FALSE(clock.sleepFor(5s, [] { return true; }));
  EXPECT_EQ(clock.waits(), (std::vector<int>{1000, 250, 0, 0}));
  EXPECT_EQ(clock.nowMs(), 2250);
  EXPECT_EQ(clock.sleeps(), 2);
}

TEST(FakeClock, AnAdvanceReleasesTheHeldWaitsThatItReachesInTheOrderOfTheirEnds) {
  test::FakeClock clock;
  clock.setMode(test::FakeClock::Mode::hold);
  std::mutex mutex;
  std::condition_variable cv;
  std::mutex doneMutex;
  std::vector<std::string> done;
  const auto finished = [&](const std::string& name) {
    std::lock_guard lock(doneMutex);
    done.push_back(name);
  };
  const auto doneNow = [&] {
    std::lock_guard lock(doneMutex);
    return done;
  };
  const auto waitForDone = [&](std::size_t n) {
    const auto until = Steady::now() + 10s;
    while (doneNow().size() < n && Steady::now() < until) std::this_thread::sleep_for(1ms);
    // A wait released too early would show up by now.
    std::this_thread::sleep_for(20ms);
    return doneNow();
  };
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] {
    EXPECT_TRUE(clock.sleepFor(30ms));
    finished("sleep 30");
  });
  waiters.emplace_back([&] {
    std::unique_lock lock(mutex);
    EXPECT_FALSE(clock.waitFor(lock, cv, 10ms, [] { return false; }));
    finished("wait 10");
  });
  waiters.emplace_back([&] {
    EXPECT_TRUE(clock.sleepFor(20ms));
    finished("sleep 20");
  });
  const auto until = Steady::now() + 10s;
  while (clock.held() < 3 && Steady::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.held(), 3);
  EXPECT_TRUE(waitForDone(0).empty()) << "a held wait ended before the clock moved";

  clock.advance(15ms);
  EXPECT_EQ(waitForDone(1), std::vector<std::string>{"wait 10"});
  clock.advance(5ms);  // exactly the end of the next
  EXPECT_EQ(waitForDone(2), (std::vector<std::string>{"wait 10", "sleep 20"}));
  clock.advance(1h);
  EXPECT_EQ(waitForDone(3), (std::vector<std::string>{"wait 10", "sleep 20", "sleep 30"}));
  EXPECT_EQ(clock.nowMs(), 20 + 3'600'000);
  for (auto& waiter : waiters) waiter.join();
}

}  // namespace
}  // namespace velquarin::core
