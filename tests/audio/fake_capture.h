// A scripted sound system and clocks for the capture supervisor's tests
// (test::FakeClock, support/fake_clock.h, runs the retry schedule; the clocks
// here are real ones that make a lost wake-up show).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_backend.h"
#include "core/clock.h"

namespace velquarin::audio::testing {

// The clock as milliseconds since its epoch, as the tests compare times.
inline std::int64_t clockMs(core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// Real time, but every wait lasts kStretch times what it asks for: a lost
// wake-up then costs a minute, not the second of a retry wait, so a test
// tells it apart from a loaded machine's delays.
class StretchedClock final : public core::Clock {
 public:
  static constexpr int kStretch = 60;

  TimePoint now() override { return core::steadyClock().now(); }
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
               const std::function<bool()>& done) override {
    return cv.wait_for(lock, timeout * kStretch, done);
  }
  bool sleepFor(std::chrono::milliseconds duration, const std::function<bool()>& abort) override {
    return core::steadyClock().sleepFor(duration * kStretch, abort);
  }
};

// Real time, but every wait stops for a while right after its condition was
// found false and before it blocks: the moment at which a flag raised and
// notified without the waiter's mutex is lost. `waiting` fires there. The
// wait that follows is stretched as StretchedClock's, so a lost wake-up
// costs a minute.
class RacingClock final : public core::Clock {
 public:
  std::atomic<int> waiting{0};

  TimePoint now() override { return core::steadyClock().now(); }
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
               const std::function<bool()>& done) override {
    if (done()) {
      return true;
    }
    ++waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One plain wait, as a condition variable's own loop would do it now.
    cv.wait_for(lock, timeout * StretchedClock::kStretch);
    return done();
  }
  bool sleepFor(std::chrono::milliseconds duration, const std::function<bool()>& abort) override {
    return core::steadyClock().sleepFor(duration * StretchedClock::kStretch, abort);
  }
};

// What the fake device does at each open, in order: 'x' no device, 'o' opens
// and is lost at the first read, 'O' opens and stays until stopped or told to
// go. Past the script, opens wait until the script grows or the capture stops.
struct FakeWorld {
  std::mutex mutex;
  std::condition_variable changed;
  std::string script;
  int rate = 48000;
  int channels = 2;
  std::string deviceName = "Fake Microphone";
  bool beginFails = false;

  // Seen by the test.
  std::vector<std::string> openedIds;      // the id of every open attempt
  std::vector<std::int64_t> attemptTimes;  // the clock at every open attempt
  int opens = 0;
  int reads = 0;
  bool open = false;
  bool begun = false;
  bool ended = false;
  bool cancelled = false;
  bool poked = false;  // ends the fake's packet wait, as a real backend does on a default change
  std::deque<std::function<ReadResult(const PacketSink&)>> commands;
  CaptureBackend::Events events;
  core::Clock* clock = nullptr;

  // Waits (really) until `condition` holds; false after 5 s.
  bool waitUntil(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), condition);
  }
  void extendScript(const std::string& more) {
    {
      std::lock_guard lock(mutex);
      script += more;
    }
    changed.notify_all();
  }
  // Hands the capture loop a packet, or ends the open device.
  void command(std::function<ReadResult(const PacketSink&)> c) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(c));
    }
    changed.notify_all();
  }
  void loseDevice() {
    command([](const PacketSink&) { return ReadResult::lost; });
  }
  void fireDefaultChanged() {
    events.defaultChanged();
    {
      std::lock_guard lock(mutex);
      poked = true;
    }
    changed.notify_all();
  }
};

class FakeBackend final : public CaptureBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}

  std::string_view logChannel() const override { return "pulseCapture"; }

  bool begin(Events events) override {
    std::lock_guard lock(world_->mutex);
    world_->cancelled = false;
    if (world_->beginFails) {
      return false;
    }
    world_->events = std::move(events);
    world_->begun = true;
    world_->changed.notify_all();
    return true;
  }
  void end() override {
    std::lock_guard lock(world_->mutex);
    world_->ended = true;
    world_->events = {};
    world_->changed.notify_all();
  }

  std::optional<OpenedDevice> openDevice(const std::string& id) override {
    std::unique_lock lock(world_->mutex);
    const std::size_t attempt = world_->openedIds.size();
    world_->changed.wait(lock, [&] { return attempt < world_->script.size() || world_->cancelled; });
    if (world_->cancelled) {
      return std::nullopt;
    }
    world_->openedIds.push_back(id);
    world_->attemptTimes.push_back(world_->clock != nullptr ? clockMs(*world_->clock) : 0);
    mode_ = world_->script[attempt];
    world_->changed.notify_all();
    if (mode_ == 'x') {
      return std::nullopt;
    }
    ++world_->opens;
    world_->open = true;
    return OpenedDevice{world_->deviceName, world_->rate, world_->channels};
  }
  void closeDevice() override {
    std::lock_guard lock(world_->mutex);
    world_->open = false;
    world_->changed.notify_all();
  }

  ReadResult readPackets(int timeoutMs, const PacketSink& sink) override {
    std::unique_lock lock(world_->mutex);
    ++world_->reads;
    world_->changed.notify_all();
    if (mode_ == 'o') {
      return ReadResult::lost;
    }
    world_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !world_->commands.empty() || world_->cancelled || world_->poked; });
    world_->poked = false;
    if (world_->commands.empty()) {
      return ReadResult::ok;
    }
    auto next = std::move(world_->commands.front());
    world_->commands.pop_front();
    lock.unlock();
    const ReadResult result = next(sink);
    lock.lock();
    world_->changed.notify_all();
    return result;
  }

  void interrupt() override {
    {
      std::lock_guard lock(world_->mutex);
      world_->cancelled = true;
    }
    world_->changed.notify_all();
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  char mode_ = 'x';
};

}  // namespace velquarin::audio::testing
