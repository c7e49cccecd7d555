/*
 * Drives CaptureSupervisor through FakeBackend over a shared FakeWorld that scripts each open
 * attempt. It checks the retry schedule, the once-per-start hard reconnect request, status
 * callbacks, log lines, frame delivery, and how stop, device events and failures end the capture
 * thread. Each test builds a Rig, sets the script, calls start, waits on the world's condition
 * variable for the effect, then stops. Most tests use a FakeClock that records the supervisor's
 * waits. The wake-up tests use clocks on which a missed notification costs a minute and so breaks
 * their 10 s bounds.
 */
#include "audio/capture_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fake_capture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace velquarin::audio {
namespace {

using test::FakeClock;
using testing::FakeBackend;
using testing::FakeWorld;
using testing::RacingClock;
using testing::StretchedClock;
using Clock = std::chrono::steady_clock;

// The program's own clock, which the rig shares but does not own.
std::shared_ptr<core::Clock> steadyClockForRig() { return {std::shared_ptr<void>(), &core::steadyClock()}; }

// A supervisor over a fake world, with every callback recorded.
struct Rig {
  // The clock is given to the world before the supervisor exists, so every open attempt the
  // backend records carries this clock's time in milliseconds; an empty launcher is passed through
  // unchanged.
  explicit Rig(std::shared_ptr<core::Clock> clock = std::make_shared<FakeClock>(), ThreadLauncher launch = {})
      : world(std::make_shared<FakeWorld>()), clock(clock) {
    world->clock = clock.get();
    capture = std::make_unique<CaptureSupervisor>(std::make_unique<FakeBackend>(world), *clock, std::move(launch));
    // Callbacks run on the capture thread; they append under the world's mutex and notify its
    // condition variable, so a world->waitUntil predicate reading these vectors sees each change.
    capture->setStatusCallback([this](CaptureStatus status) {
      {
        std::lock_guard lock(world->mutex);
        statuses.push_back(status);
      }
      world->changed.notify_all();
    });
    capture->setHardReconnectCallback([this] {
      {
        std::lock_guard lock(world->mutex);
        hardReconnectTimes.push_back(testing::clockMs(*this->clock));
      }
      world->changed.notify_all();
    });
  }
  // Members are destroyed in reverse order, which would free statuses and hardReconnectTimes
  // before the supervisor whose callbacks write into them; resetting it first removes it while
  // they still exist.
  ~Rig() { capture.reset(); }

  // Waits until the script's last open has happened and that device is open.
  bool runScript() {
    // Holds only for scripts that end in 'O': the last attempt must leave the device open.
    return world->waitUntil([&] { return world->openedIds.size() == world->script.size() && world->open; });
  }

  bool waitForStatuses(std::size_t n) {
    return world->waitUntil([&] { return statuses.size() >= n; });
  }

  std::shared_ptr<FakeWorld> world;
  std::shared_ptr<core::Clock> clock;
  std::unique_ptr<CaptureSupervisor> capture;
  std::vector<CaptureStatus> statuses;
  std::vector<std::int64_t> hardReconnectTimes;
};

// The waits the supervisor should ask the clock for: kRetryMs after each 'x', kLostRetryMs after
// each 'o', and nothing for the closing 'O'. For example, "xoO" gives {kRetryMs, kLostRetryMs}.
std::vector<int> waitsOf(const std::string& script) {
  std::vector<int> waits;
  for (char c : script) {
    if (c == 'x') {
      waits.push_back(CaptureSupervisor::kRetryMs);
    } else if (c == 'o') {
      waits.push_back(CaptureSupervisor::kLostRetryMs);
    }
  }
  return waits;
}

std::string times(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

constexpr auto connected = CaptureStatus::connected;
constexpr auto unavailable = CaptureStatus::unavailable;

// Scripts of opens: 'x' no device, 'o' opens and is lost at once, 'O' opens
// and stays. The clock moves only by the supervisor's waits, so the attempt
// after the n-th failed one happens at n seconds.
TEST(CaptureSupervisor, RetryScheduleAndHardReconnectRule) {
  struct Case {
    const char* name;
    std::string script;
    std::string requested;
    std::vector<std::int64_t> hardReconnectAt;
    std::vector<CaptureStatus> statuses;
  };
  // clang-format off
  const Case cases[] = {
      {"no device for more than 10 s asks once", times('x', 15) + "O", "", {11000}, {unavailable, connected}},
      {"exactly 10 s is not more than 10 s", times('x', 11) + "O", "", {}, {unavailable, connected}},
      {"still asks only once however long it lasts", times('x', 40) + "O", "mic-a", {11000},
       {unavailable, connected}},
      {"a device lost after opening is retried without giving up", "o" + times('x', 30) + "O", "", {},
       {connected, unavailable, connected}},
      {"an outage that follows an open never gives up", times('x', 5) + "o" + times('x', 20) + "O", "", {},
       {unavailable, connected, unavailable, connected}},
      {"the first device opens at once", "O", "", {}, {connected}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Rig rig;
    rig.world->script = c.script;
    rig.capture->start(c.requested);
    // Every case script ends in 'O', so the loop settles on an open device before stop.
    ASSERT_TRUE(rig.runScript());
    rig.capture->stop();

    const std::string requested = c.requested.empty() ? "(default)" : c.requested;
    EXPECT_EQ(rig.hardReconnectTimes, c.hardReconnectAt);
    EXPECT_EQ(rig.statuses, c.statuses);
    // Comparing the whole list checks the schedule itself, not just the end time: no wait may be
    // extra, missing or longer.
    EXPECT_EQ(static_cast<FakeClock&>(*rig.clock).waits(), waitsOf(c.script));
    // Retries reuse the requested id, the empty one included.
    EXPECT_EQ(rig.world->openedIds, std::vector<std::string>(c.script.size(), c.requested));
    EXPECT_EQ(log.count({"LOG ", "pulseCapture: starting", "requested=" + requested}), 1u);
    EXPECT_EQ(log.count({"WARN", "device still unavailable - requesting hard reconnect", "requested=" + requested,
                         "ms=10000"}),
              c.hardReconnectAt.size());
    // Only a first attempt that finds nothing logs the wait for a device; later 'x' attempts add
    // no such warning.
    EXPECT_EQ(log.count({"WARN", "no input device - waiting for one to appear", "requested=" + requested}),
              c.script[0] == 'x' ? 1u : 0u);
    // "connected" for an open at the first attempt, "reconnected" for any later one.
    const std::size_t firstOpen = c.script[0] == 'x' ? 0u : 1u;
    const auto losses = static_cast<std::size_t>(std::count(c.script.begin(), c.script.end(), 'o'));
    EXPECT_EQ(log.count({"LOG ", "pulseCapture: connected device=Fake Microphone rate=48000 channels=2"}), firstOpen);
    EXPECT_EQ(log.count({"WARN", "audio device lost - reconnecting", "device=Fake Microphone"}), losses);
    // With five 'x', an 'o', twenty 'x' and 'O', firstOpen is 0 and losses is 1, so 1 + 1 - 0 = 2
    // reconnect lines. With 'o' first, firstOpen is 1 and the count is 1.
    EXPECT_EQ(log.count({"LOG ", "audio device reconnected", "device=Fake Microphone"}), losses + 1 - firstOpen);
    EXPECT_EQ(log.count({"LOG ", "supervisor stopped"}), 1u);
    EXPECT_EQ(log.count({"LOG ", "pulseCapture: stopped"}), 1u);
  }
}

// Twelve failed attempts run past the 10 s limit once per start. Extending the script lets the
// second start's opens proceed, because the fake blocks an open past the script's end.
TEST(CaptureSupervisor, EveryStartMayAskForOneHardReconnect) {
  Rig rig;
  rig.world->script = times('x', 12);
  rig.capture->start("");
  ASSERT_TRUE(rig.world->waitUntil([&] { return rig.hardReconnectTimes.size() == 1; }));
  rig.capture->stop();
  rig.world->extendScript(times('x', 12));
  rig.capture->start("");
  ASSERT_TRUE(rig.world->waitUntil([&] { return rig.hardReconnectTimes.size() == 2; }));
  rig.capture->stop();
  // Each 11 s after its own start's first attempt.
  ASSERT_EQ(rig.world->attemptTimes.size(), 24u);
  EXPECT_EQ(rig.hardReconnectTimes[0] - rig.world->attemptTimes[0], 11000);
  EXPECT_EQ(rig.hardReconnectTimes[1] - rig.world->attemptTimes[12], 11000);
}

TEST(CaptureSupervisor, FollowsTheDefaultSourceOnlyWhenNoneWasChosen) {
  for (const std::string requested : {"", "mic-a"}) {
    SCOPED_TRACE(requested);
    test::LogCapture log;
    Rig rig;
    rig.world->script = "OO";
    rig.capture->start(requested);
    ASSERT_TRUE(rig.waitForStatuses(1));
    // Raises the supervisor's default-changed event and also sets poked, so the fake's packet wait
    // returns and the loop looks at the flag.
    rig.world->fireDefaultChanged();
    if (requested.empty()) {
      ASSERT_TRUE(rig.waitForStatuses(3));
      EXPECT_EQ(rig.statuses, (std::vector{connected, unavailable, connected}));
      EXPECT_EQ(rig.world->opens, 2);
      // The notification that flagged the change also woke the 250 ms wait.
      EXPECT_EQ(static_cast<FakeClock&>(*rig.clock).waits(), std::vector<int>{0});
      EXPECT_EQ(log.count({"WARN", "audio device lost - reconnecting"}), 1u);
    } else {
      // A packet read after the change shows the loop went on with the same device.
      bool read = false;
      // A queued read that the loop consumes shows it kept reading the first device; the second
      // 'O' in the script is never used.
      rig.world->command([&](const PacketSink&) {
        read = true;
        return ReadResult::ok;
      });
      ASSERT_TRUE(rig.world->waitUntil([&] { return read && rig.world->commands.empty(); }));
      EXPECT_EQ(rig.world->opens, 1);
      EXPECT_EQ(rig.statuses, std::vector{connected});
    }
    rig.capture->stop();
  }
}

TEST(CaptureSupervisor, DeliversPacketsAsFramesThatOutliveTheStop) {
  Rig rig(steadyClockForRig());
  EXPECT_EQ(rig.capture->deviceName(), "");
  rig.world->script = "O";
  rig.capture->start("");
  ASSERT_TRUE(rig.waitForStatuses(1));
  EXPECT_EQ(rig.capture->deviceName(), "Fake Microphone");
  const std::vector<float> packet(480 * 2, 0.25f);
  for (int p = 0; p < 32; ++p) {
    // Every other packet arrives flagged as silence.
    const float* data = p % 2 == 0 ? packet.data() : nullptr;
    rig.world->command([data](const PacketSink& sink) {
      sink(data, 480);
      return ReadResult::ok;
    });
  }
  ASSERT_TRUE(rig.world->waitUntil([&] { return rig.world->commands.empty(); }));
  rig.capture->stop();
  int frames = 0;
  // popFrame(0) after stop still returns frames queued before it, until an empty frame marks the
  // end.
  for (AudioFrame frame = rig.capture->popFrame(0); !frame.empty(); frame = rig.capture->popFrame(0)) {
    ASSERT_EQ(frame.count, kFrameSamples);
    ++frames;
  }
  // Null packets count as fully as data ones: 32 packets of 480 input frames are expected to give
  // 160 samples each, 5120 in all, which is ten whole frames of 512.
  EXPECT_EQ(frames, 32 * 160 / 512);
}

TEST(CaptureSupervisor, StopEndsRetryWaitAndFrameWaitAtOnce) {
  Rig rig(std::make_shared<StretchedClock>());
  rig.world->script = "x";
  rig.capture->start("");
  ASSERT_TRUE(rig.world->waitUntil([&] { return rig.world->openedIds.size() == 1; }));
  std::chrono::nanoseconds popTook{};
  std::thread consumer([&] {
    const auto begin = Clock::now();
    rig.capture->popFrame(5000);
    popTook = Clock::now() - begin;
  });
  // Gives the consumer time to enter its frame wait before stop is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto begin = Clock::now();
  rig.capture->stop();
  const auto stopTook = Clock::now() - begin;
  consumer.join();
  // Bounds with room for a loaded machine, still far below what a missed
  // wake-up costs: the 1 s retry wait and the 5 s frame wait, stretched to
  // one and five minutes.
  EXPECT_LT(stopTook, std::chrono::seconds(10));
  EXPECT_LT(popTook, std::chrono::seconds(10));
  EXPECT_FALSE(rig.capture->isRunning());
}

TEST(CaptureSupervisor, PopFrameWithoutDeviceTimesOutEmpty) {
  Rig rig(steadyClockForRig());
  rig.world->script = "x";
  rig.capture->start("");
  const auto begin = Clock::now();
  // With no device no frame arrives, so popFrame returns empty after its 200 ms on the real clock;
  // the 190 ms floor leaves room for timer rounding.
  EXPECT_TRUE(rig.capture->popFrame(200).empty());
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(10)) << "a wait that never times out";
}

// A stop or a device notification that arrives while a waiter has tested its
// condition but not yet blocked must still end the wait. The racing clock
// holds every wait at exactly that point for 100 ms, then blocks for a
// minute or more.
TEST(CaptureSupervisor, WakeUpsReachAWaiterBetweenItsTestAndItsWait) {
  {
    SCOPED_TRACE("stop during a retry wait");
    auto clock = std::make_shared<RacingClock>();
    Rig rig(clock);
    rig.world->script = "x";
    rig.capture->start("");
    // waiting reaches 1 once the supervisor's retry wait has tested its condition and is held in
    // the racing clock's 100 ms gap.
    ASSERT_TRUE(rig.world->waitUntil([&] { return clock->waiting.load() >= 1; }));
    const auto begin = Clock::now();
    rig.capture->stop();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
  }
  {
    SCOPED_TRACE("a device appears during a retry wait");
    auto clock = std::make_shared<RacingClock>();
    Rig rig(clock);
    rig.world->script = "x";
    rig.capture->start("");
    ASSERT_TRUE(rig.world->waitUntil([&] { return clock->waiting.load() >= 1; }));
    const auto begin = Clock::now();
    // Growing the script first means the open that follows the wake-up finds 'O'; deviceChanged
    // must then cut the stretched retry wait short.
    rig.world->extendScript("O");
    rig.world->events.deviceChanged();
    ASSERT_TRUE(rig.world->waitUntil([&] { return rig.world->open; }));
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
    rig.capture->stop();
  }
  {
    SCOPED_TRACE("stop during a frame wait");
    auto clock = std::make_shared<RacingClock>();
    Rig rig(clock);
    rig.world->script = "O";
    rig.capture->start("");
    ASSERT_TRUE(rig.world->waitUntil([&] { return rig.world->open; }));
    std::thread consumer([&] { rig.capture->popFrame(5000); });
    // Spins instead of using waitUntil, because the racing clock's counter is not signalled on the
    // world's condition variable.
    while (clock->waiting.load() < 1) {
      std::this_thread::yield();
    }
    const auto begin = Clock::now();
    rig.capture->stop();
    consumer.join();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
  }
}

TEST(CaptureSupervisor, FailedThreadLaunchLeavesTheCaptureIdle) {
  test::LogCapture log;
  // The launcher throws as a failed thread start would, with resource_unavailable_try_again.
  Rig rig(std::make_shared<FakeClock>(), [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_THROW(rig.capture->start(""), std::system_error);
  EXPECT_FALSE(rig.capture->isRunning());
  rig.capture->stop();
  // No "stopped" line at all: stop on a capture that never ran logs nothing.
  EXPECT_EQ(log.count({"stopped"}), 0u);
}

TEST(CaptureSupervisor, StopWhenIdleDoesNothing) {
  test::LogCapture log;
  Rig rig;
  rig.capture->stop();
  EXPECT_FALSE(rig.capture->isRunning());
  rig.world->script = "O";
  rig.capture->start("");
  EXPECT_TRUE(rig.capture->isRunning());
  rig.capture->stop();
  rig.capture->stop();
  EXPECT_EQ(log.count({"pulseCapture: stopped"}), 1u);
  EXPECT_FALSE(rig.capture->isRunning());
}

TEST(CaptureSupervisor, ThrowingCallbackEndsTheThreadCleanly) {
  test::LogCapture log;
  Rig rig;
  // Replaces the Rig's recording callback, so the first status, connected, throws on the capture
  // thread.
  rig.capture->setStatusCallback([](CaptureStatus) { throw std::runtime_error("tray is gone"); });
  rig.world->script = "O";
  rig.capture->start("");
  ASSERT_TRUE(rig.world->waitUntil([&] { return rig.world->ended; }));
  EXPECT_FALSE(rig.world->open);
  // The thread has ended and closed the device, yet the supervisor counts as running until stop.
  EXPECT_TRUE(rig.capture->isRunning());
  rig.capture->stop();
  EXPECT_FALSE(rig.capture->isRunning());
  EXPECT_EQ(log.count({"ERR ", "capture thread ended on an exception", "msg=tray is gone"}), 1u);
  EXPECT_EQ(log.count({"supervisor stopped"}), 1u);
}

TEST(CaptureSupervisor, BackendThatCannotBeginEndsTheThreadWithoutStatus) {
  test::LogCapture log;
  Rig rig;
  rig.world->beginFails = true;
  rig.world->script = "O";
  rig.capture->start("");
  // beginFails makes FakeBackend::begin return false, so no open is tried and no status is sent;
  // only the backend's own stopped line is logged.
  rig.capture->stop();
  EXPECT_TRUE(rig.statuses.empty());
  EXPECT_TRUE(rig.world->openedIds.empty());
  EXPECT_EQ(log.count({"supervisor stopped"}), 0u);
  EXPECT_EQ(log.count({"pulseCapture: stopped"}), 1u);
}

}  // namespace
}  // namespace velquarin::audio
