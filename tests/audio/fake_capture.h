// A scripted sound system and clocks for the capture supervisor's tests.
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
#include "audio/capture_clock.h"

namespace velquarin::audio::testing {

// Time moves only when the supervisor waits: a wait that nothing ends moves
// the clock on by its full length, so a 10 s schedule runs in microseconds.
class FakeClock final : public CaptureClock {
 public:
  std::int64_t nowMs() override { return now_; }
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms,
               const std::function<bool()>& done) override {
    // A short real wait lets wake-ups from other threads through.
    if (!cv.wait_for(lock, std::chrono::milliseconds(1), done)) {
      now_ += ms;
      std::lock_guard guard(mutex_);
      waits_.push_back(ms);
    } else {
      std::lock_guard guard(mutex_);
      waits_.push_back(0);
    }
  }
  // The length of every wait in order; 0 for one that was woken.
  std::vector<int> waits() const {
    std::lock_guard guard(mutex_);
    return waits_;
  }

 private:
  std::atomic<std::int64_t> now_{0};
  mutable std::mutex mutex_;
  std::vector<int> waits_;
};

// Real time, but every wait lasts kStretch times what it asks for: a lost
// wake-up then costs a minute, not the second of a retry wait, so a test
// tells it apart from a loaded machine's delays.
class StretchedClock final : public CaptureClock {
 public:
  static constexpr int kStretch = 60;

  std::int64_t nowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms,
               const std::function<bool()>& done) override {
    cv.wait_for(lock, std::chrono::milliseconds(ms) * kStretch, done);
  }
};

// Real time, but every wait stops for a while right after its condition was
// found false and before it blocks: the moment at which a flag raised and
// notified without the waiter's mutex is lost. `waiting` fires there. The
// wait that follows is stretched as StretchedClock's, so a lost wake-up
// costs a minute.
class RacingClock final : public CaptureClock {
 public:
  std::atomic<int> waiting{0};

  std::int64_t nowMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms,
               const std::function<bool()>& done) override {
    if (done()) {
      return;
    }
    ++waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One plain wait, as a condition variable's own loop would do it now.
    cv.wait_for(lock, std::chrono::milliseconds(ms) * StretchedClock::kStretch);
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
  CaptureClock* clock = nullptr;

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
    world_->attemptTimes.push_back(world_->clock != nullptr ? world_->clock->nowMs() : 0);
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
