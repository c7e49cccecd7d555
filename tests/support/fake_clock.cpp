#include "support/fake_clock.h"

#include <algorithm>
#include <thread>

namespace velquarin::test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

FakeClock::TimePoint FakeClock::now() {
  std::lock_guard guard(mutex_);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(now_));
}

std::int64_t FakeClock::nowMs() {
  std::lock_guard guard(mutex_);
  return std::chrono::duration_cast<milliseconds>(now_).count();
}

bool FakeClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, milliseconds timeout,
                        const std::function<bool()>& done) {
  timeout = std::max(timeout, milliseconds(0));
  Mode mode;
  nanoseconds end;
  {
    std::lock_guard guard(mutex_);
    mode = mode_;
    end = now_ + timeout;
    if (mode == Mode::hold) heldEnds_.push_back(end);
  }
  if (mode == Mode::jump) {
    // A short real wait lets wake-ups from other threads through.
    if (cv.wait_for(lock, milliseconds(1), done)) {
      jumpBy(milliseconds(0), 0);
      return true;
    }
    jumpBy(timeout, static_cast<int>(timeout.count()));
    return done();
  }
  // Held: the caller's lock is given up while it waits, as a real wait does,
  // so that the thread which makes `done` true can take it.
  for (;;) {
    if (done()) break;
    {
      std::lock_guard guard(mutex_);
      if (now_ >= end) break;
    }
    cv.wait_for(lock, milliseconds(1), done);
  }
  std::lock_guard guard(mutex_);
  heldEnds_.erase(std::find(heldEnds_.begin(), heldEnds_.end(), end));
  moved_.notify_all();
  return done();
}

bool FakeClock::sleepFor(milliseconds duration, const std::function<bool()>& abort) {
  duration = std::max(duration, milliseconds(0));
  Mode mode;
  {
    std::lock_guard guard(mutex_);
    ++sleeps_;
    mode = mode_;
  }
  if (mode == Mode::jump) {
    if (abort()) {
      jumpBy(milliseconds(0), 0);
      return false;
    }
    jumpBy(duration, static_cast<int>(duration.count()));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
  }
  nanoseconds end;
  {
    std::lock_guard guard(mutex_);
    end = now_ + duration;
  }
  return holdUntil(end, abort);
}

bool FakeClock::holdUntil(nanoseconds end, const std::function<bool()>& over) {
  std::unique_lock lock(mutex_);
  heldEnds_.push_back(end);
  bool reached = false;
  for (;;) {
    if (now_ >= end) {
      reached = true;
      break;
    }
    // `over` is the caller's, looked at without this clock's lock.
    lock.unlock();
    const bool ended = over();
    lock.lock();
    if (ended) break;
    moved_.wait_for(lock, milliseconds(1));
  }
  heldEnds_.erase(std::find(heldEnds_.begin(), heldEnds_.end(), end));
  moved_.notify_all();
  return reached;
}

void FakeClock::jumpBy(milliseconds by, int recorded) {
  std::lock_guard guard(mutex_);
  now_ += by;
  waits_.push_back(recorded);
}

void FakeClock::setMode(Mode mode) {
  std::lock_guard guard(mutex_);
  mode_ = mode;
}

void FakeClock::advance(milliseconds by) {
  std::unique_lock lock(mutex_);
  const nanoseconds target = now_ + by;
  // One held wait at a time, the earliest end first; the next is released
  // only once the one before has gone.
  for (;;) {
    auto next = std::min_element(heldEnds_.begin(), heldEnds_.end());
    if (next == heldEnds_.end() || *next > target) break;
    const nanoseconds due = *next;
    now_ = std::max(now_, due);
    moved_.notify_all();
    moved_.wait(lock, [&] { return std::find(heldEnds_.begin(), heldEnds_.end(), due) == heldEnds_.end(); });
  }
  now_ = target;
  moved_.notify_all();
}

std::vector<int> FakeClock::waits() const {
  std::lock_guard guard(mutex_);
  return waits_;
}

int FakeClock::sleeps() const {
  std::lock_guard guard(mutex_);
  return sleeps_;
}

int FakeClock::held() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(heldEnds_.size());
}

}  // namespace velquarin::test
