// The pool's loops cover every index once, its workers take part, a part's
// exception reaches the caller, and both the workers and the caller stop
// spinning after their bound: they sleep rather than burn a busy machine.
// A sequence of stages runs in order with each set-up alone, whichever
// thread finishes the stage before runs it, every thread runs a stage's own
// set-up before its parts of it, and a failure ends the sequence;
// a thread that waits for a stage's last part warms its share of the next.
#include "compute/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace velquarin::compute {
namespace {

using namespace std::chrono_literals;

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

TEST(ThreadPool, EveryIndexRunsExactlyOnceWhateverTheSizes) {
  for (int threads : {1, 2, 5}) {
    for (auto spin : {0us, ThreadPool::kDefaultSpin}) {
      ThreadPool pool(threads, spin);
      for (int64_t n : {1, 2, 3, 4, 7, 19, 64, 1000}) {
        for (int round = 0; round < 20; ++round) {
          std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
          pool.parallelFor(n, [&](int64_t begin, int64_t end) {
            ASSERT_LT(begin, end);
            for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
          });
          for (int64_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1)
                << "threads " << threads << " spin " << spin.count() << " n " << n << " index " << i;
          }
        }
      }
    }
  }
}

// Each stage adds its index to every slot of a shared row; a stage's set-up
// checks that all parts of the stage before are done and none of its own has
// begun, and chooses its own number of parts.
TEST(ThreadPool, StagesRunInOrderEachSetUpAloneBetweenThem) {
  constexpr int kStages = 40;
  for (int threads : {1, 2, 5}) {
    for (auto spin : {0us, ThreadPool::kDefaultSpin}) {
      ThreadPool pool(threads, spin);
      for (int round = 0; round < 10; ++round) {
        std::vector<std::atomic<int64_t>> slots(64);
        std::atomic<int> partsRunning{0};
        std::atomic<int> badSetUps{0};
        std::vector<ThreadPool::Stage> stages(kStages);
        std::set<std::thread::id> setUpThreads;
        for (int s = 0; s < kStages; ++s) {
          ThreadPool::Stage& stage = stages[static_cast<size_t>(s)];
          // Every third stage has no parts; its set-up runs all the same.
          stage.first = [&, s] {
            setUpThreads.insert(std::this_thread::get_id());
            if (partsRunning.load() != 0) badSetUps.fetch_add(1);
            int64_t expected = 0;
            for (int before = 0; before < s; ++before) expected += before % 3 == 2 ? 0 : before;
            for (auto& slot : slots) {
              if (slot.load() != expected) badSetUps.fetch_add(1);
            }
            stages[static_cast<size_t>(s)].parts = s % 3 == 2 ? 0 : 1 + s % 64;
          };
          stage.body = [&, s](int64_t begin, int64_t end) {
            partsRunning.fetch_add(1);
            const int64_t n = stages[static_cast<size_t>(s)].parts;
            // Part i of n covers the slots i, i + n, ...
            for (int64_t i = begin; i < end; ++i) {
              for (int64_t slot = i; slot < 64; slot += n) slots[static_cast<size_t>(slot)].fetch_add(s);
            }
            partsRunning.fetch_sub(1);
          };
        }
        pool.run(stages);
        int64_t total = 0;
        for (int s = 0; s < kStages; ++s) total += s % 3 == 2 ? 0 : s;
        for (auto& slot : slots) ASSERT_EQ(slot.load(), total) << "threads " << threads;
        ASSERT_EQ(badSetUps.load(), 0) << "threads " << threads << " spin " << spin.count();
      }
    }
  }
}

// Each thread that takes parts of a stage runs its `each` once, before its
// first part and after every part of the stage before is made; its parts
// then see what it set up for itself, in the slot currentThread() names.
TEST(ThreadPool, EveryThreadRunsAStagesOwnSetUpBeforeItsParts) {
  constexpr int kStages = 30;
  for (int threads : {1, 2, 5}) {
    ThreadPool pool(threads);
    for (int round = 0; round < 10; ++round) {
      std::vector<int> setUpFor(static_cast<size_t>(threads), -1);  // the stage each thread last set up
      std::vector<std::atomic<int64_t>> made(kStages);
      std::atomic<int> faults{0};
      std::vector<ThreadPool::Stage> stages(kStages);
      for (int s = 0; s < kStages; ++s) {
        ThreadPool::Stage& stage = stages[static_cast<size_t>(s)];
        stage.parts = 1 + (s * 7) % 40;
        stage.each = [&, s] {
          const int self = ThreadPool::currentThread();
          if (self < 0 || self >= threads) {
            faults.fetch_add(1);
            return;
          }
          int& mine = setUpFor[static_cast<size_t>(self)];
          if (mine >= s) faults.fetch_add(1);  // twice for one stage, or out of order
          if (s > 0 && made[static_cast<size_t>(s) - 1].load() != stages[static_cast<size_t>(s) - 1].parts) {
            faults.fetch_add(1);
          }
          mine = s;
        };
        stage.body = [&, s](int64_t begin, int64_t end) {
          const int self = ThreadPool::currentThread();
          if (self < 0 || self >= threads || setUpFor[static_cast<size_t>(self)] != s) faults.fetch_add(1);
          made[static_cast<size_t>(s)].fetch_add(end - begin);
        };
      }
      pool.run(stages);
      for (int s = 0; s < kStages; ++s)
        ASSERT_EQ(made[static_cast<size_t>(s)].load(), stages[static_cast<size_t>(s)].parts);
      ASSERT_EQ(faults.load(), 0) << "threads " << threads;
    }
  }
  EXPECT_EQ(ThreadPool::currentThread(), 0);
}

// A pool's loop run from inside another pool's part numbers its threads from
// 0 as its own, and the outer part gets its own place back after.
TEST(ThreadPool, ALoopInsideAnotherPoolsPartHasItsOwnPlaces) {
  ThreadPool outer(3);
  ThreadPool inner(1);
  std::atomic<int> faults{0};
  outer.parallelFor(30, [&](int64_t, int64_t) {
    const int self = ThreadPool::currentThread();
    std::vector<ThreadPool::Stage> stages(1);
    stages[0].parts = 2;
    stages[0].each = [&] { faults.fetch_add(ThreadPool::currentThread() != 0); };
    stages[0].body = [&](int64_t, int64_t) { faults.fetch_add(ThreadPool::currentThread() != 0); };
    inner.run(stages);
    inner.parallelFor(1, [&](int64_t, int64_t) { faults.fetch_add(ThreadPool::currentThread() != 0); });
    if (ThreadPool::currentThread() != self || self < 0 || self >= 3) faults.fetch_add(1);
  });
  EXPECT_EQ(faults.load(), 0);
}

TEST(ThreadPool, AFailingStageEndsTheSequenceAfterItsOtherParts) {
  enum class Fails { Part, SetUp, EachThreadsSetUp };
  for (Fails fails : {Fails::Part, Fails::SetUp, Fails::EachThreadsSetUp}) {
    const bool inSetUp = fails != Fails::Part;
    ThreadPool pool(4);
    std::atomic<int> reached{0};
    std::atomic<bool> laterStageRan{false};
    std::vector<ThreadPool::Stage> stages(3);
    stages[0].parts = 8;
    stages[0].body = [](int64_t, int64_t) {};
    stages[1].first = [&] {
      if (fails == Fails::SetUp) throw std::runtime_error("set-up failed");
    };
    // A thread whose own set-up failed makes none of its parts.
    stages[1].each = [&] {
      if (fails == Fails::EachThreadsSetUp) throw std::runtime_error("thread's set-up failed");
    };
    stages[1].parts = 16;
    stages[1].body = [&](int64_t begin, int64_t end) {
      reached.fetch_add(static_cast<int>(end - begin));
      if (!inSetUp && begin <= 5 && 5 < end) throw std::runtime_error("part failed");
    };
    stages[2].first = [&] { laterStageRan = true; };
    stages[2].parts = 4;
    stages[2].body = [&](int64_t, int64_t) { laterStageRan = true; };
    EXPECT_THROW(pool.run(stages), std::runtime_error);
    EXPECT_EQ(reached.load(), inSetUp ? 0 : 16);
    EXPECT_FALSE(laterStageRan.load());
    // The pool is whole afterwards.
    std::atomic<int64_t> sum{0};
    pool.parallelFor(100, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) sum.fetch_add(i);
    });
    EXPECT_EQ(sum.load(), 4950);
  }
}

// Whoever finishes a stage's last part opens the next one: here a worker
// does, while the caller, done with its part, waits. In a pool where the
// caller led every loop, it would run the next set-up itself. A loaded
// machine may stop the caller between its part and the pool's count of it
// for longer than the worker's part lasts, so the caller then rightly opens
// the stage; a few tries tell that from a pool where it always does.
TEST(ThreadPool, TheThreadThatFinishesAStageOpensTheNext) {
  ThreadPool pool(2);
  const std::thread::id caller = std::this_thread::get_id();
  bool aWorkerOpened = false;
  for (int attempt = 0; attempt < 5 && !aWorkerOpened; ++attempt) {
    std::atomic<bool> workerStarted{false};
    std::atomic<bool> callerDone{false};
    std::thread::id opener;
    std::atomic<int> laterParts{0};
    std::vector<ThreadPool::Stage> stages(2);
    stages[0].parts = 2;
    stages[0].body = [&](int64_t, int64_t) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      if (std::this_thread::get_id() == caller) {
        // Keep the caller in its part until the worker holds the other one.
        while (!workerStarted.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        callerDone = true;
        return;
      }
      workerStarted = true;
      while (!callerDone.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
      std::this_thread::sleep_for(50ms);
    };
    stages[1].first = [&] { opener = std::this_thread::get_id(); };
    stages[1].parts = 10;
    stages[1].body = [&](int64_t begin, int64_t end) { laterParts.fetch_add(static_cast<int>(end - begin)); };
    pool.run(stages);
    ASSERT_TRUE(workerStarted.load());
    EXPECT_EQ(laterParts.load(), 10);
    aWorkerOpened = opener != caller;
  }
  EXPECT_TRUE(aWorkerOpened) << "the caller opened the next stage every time";
}

// A thread that has made its parts of a stage and finds none left warms its
// own lane of the next stage (a worker's is the second half here) while the
// last part is still being made; the thread that makes the last part opens
// the next stage instead, so it warms nothing. Here the caller holds the
// last part; should a worker take both parts before the caller takes one,
// the round is tried again.
TEST(ThreadPool, AThreadWaitingForAStagesLastPartWarmsItsLaneOfTheNext) {
  const std::thread::id caller = std::this_thread::get_id();
  bool callerHeldAPart = false;
  for (int attempt = 0; attempt < 5 && !callerHeldAPart; ++attempt) {
    ThreadPool pool(2);  // fresh workers, which have not yet offered their core
    std::atomic<bool> callerEntered{false};
    std::atomic<bool> warmed{false};
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::pair<int64_t, int64_t>>> warms;
    std::vector<ThreadPool::Stage> stages(2);
    stages[0].parts = 2;
    stages[0].body = [&](int64_t, int64_t) {
      if (std::this_thread::get_id() != caller) return;
      callerEntered = true;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!warmed.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    };
    stages[1].parts = 10;
    stages[1].body = [](int64_t, int64_t) {};
    stages[1].warm = [&](int64_t begin, int64_t end) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        warms.push_back({std::this_thread::get_id(), {begin, end}});
      }
      warmed = true;
    };
    pool.run(stages);
    callerHeldAPart = callerEntered.load();
    if (!callerHeldAPart) continue;
    ASSERT_EQ(warms.size(), 1u);
    EXPECT_NE(warms[0].first, caller);
    EXPECT_EQ(warms[0].second, (std::pair<int64_t, int64_t>{5, 10}));
  }
  EXPECT_TRUE(callerHeldAPart) << "a worker took every part each time";
}

// A thread the system stops inside a part (here: the first worker to take
// one waits) holds up only that part: the others make the rest of the loop,
// its own share included, before it goes on. The caller waits in its first
// part until a worker holds one, so one always does.
TEST(ThreadPool, AThreadHeldInAPartLeavesTheRestOfTheLoopToTheOthers) {
  for (int threads : {2, 4, 8}) {
    ThreadPool pool(threads);
    for (int64_t n : {int64_t{8}, int64_t{400}}) {
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<int64_t> made{0};
      std::atomic<bool> held{false};
      std::atomic<bool> restMadeWhileHeld{false};
      bool callerWaited = false;
      pool.parallelFor(n, [&](int64_t begin, int64_t end) {
        bool expected = false;
        if (std::this_thread::get_id() == caller && !callerWaited) {
          callerWaited = true;
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          while (!held.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        } else if (std::this_thread::get_id() != caller && held.compare_exchange_strong(expected, true)) {
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          while (made.load() < n - (end - begin) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
          }
          restMadeWhileHeld = made.load() == n - (end - begin);
        }
        made.fetch_add(end - begin);
      });
      EXPECT_EQ(made.load(), n);
      ASSERT_TRUE(held.load()) << "threads " << threads << " parts " << n;
      EXPECT_TRUE(restMadeWhileHeld.load()) << "threads " << threads << " parts " << n;
    }
  }
}

TEST(ThreadPool, WorkersTakePartAndAPartsExceptionReachesTheCaller) {
  ThreadPool pool(4);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  // Parts that take a while, so every worker wakes and claims some.
  pool.parallelFor(16, [&](int64_t, int64_t) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_GE(seen.size(), 2u);

  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallelFor(16,
                                [&](int64_t begin, int64_t end) {
                                  ran.fetch_add(static_cast<int>(end - begin));
                                  if (begin <= 5 && 5 < end) throw std::runtime_error("part failed");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 16);  // the other parts still ran: every index was reached
  // The pool is still whole afterwards.
  std::atomic<int64_t> sum{0};
  pool.parallelFor(100, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) sum.fetch_add(i);
  });
  EXPECT_EQ(sum.load(), 4950);
}

// The time slice the scheduler gives the calling thread, in ns.
int64_t ownSliceNs() {
  std::FILE* f = std::fopen("/proc/thread-self/sched", "r");
  if (!f) return 0;
  char line[256];
  int64_t slice = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "se.slice", 8) == 0) {
      const char* colon = std::strchr(line, ':');
      if (colon) slice = std::atoll(colon + 1);
    }
  }
  std::fclose(f);
  return slice;
}

TEST(ThreadPool, ItsThreadsAskForShortTimeSlices) {
  utsname name{};
  int major = 0, minor = 0;
  if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2 ||
      std::make_pair(major, minor) < std::make_pair(6, 12)) {
    GTEST_SKIP() << "Linux before 6.12 takes no time slice per thread";
  }
  ThreadPool pool(3);
  std::mutex mutex;
  std::set<int64_t> slices;
  std::thread([&] {
    // A fresh thread as caller, so its slice is the system's until the pool asks.
    pool.parallelFor(64, [&](int64_t, int64_t) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> lock(mutex);
      slices.insert(ownSliceNs());
    });
  }).join();
  EXPECT_EQ(slices, std::set<int64_t>{100'000});
}

TEST(ThreadPool, IdleWorkersFallAsleepAfterTheirSpin) {
  ThreadPool pool(4, 2ms);
  pool.parallelFor(64, [](int64_t, int64_t) {});
  // A pool that spun forever would never get here; 2 ms of spin plus the
  // scheduler's delays on a loaded machine stay far inside the limit.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.sleepingWorkers() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.sleepingWorkers(), 3);
  // Sleeping workers still wake for the next loop.
  std::atomic<int> parts{0};
  pool.parallelFor(8, [&](int64_t begin, int64_t end) { parts.fetch_add(static_cast<int>(end - begin)); });
  EXPECT_EQ(parts.load(), 8);
}

TEST(ThreadPool, ACallerWaitingForASlowPartSleepsInsteadOfSpinning) {
  ThreadPool pool(2, 1ms);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> workerStarted{false};
  std::mutex startMutex;
  std::condition_variable started;
  double cpuMs = 0.0;
  // Two parts: the caller's returns once the worker has begun the other,
  // which then takes 200 ms; the caller has nothing left but to wait.
  const double before = threadCpuMs();
  pool.parallelFor(2, [&](int64_t, int64_t) {
    if (std::this_thread::get_id() == caller) {
      // Blocked, not polled: on a loaded machine the worker may start late,
      // and polling for it would be counted as the pool's spinning.
      std::unique_lock lock(startMutex);
      started.wait_for(lock, 10s, [&] { return workerStarted.load(); });
      return;
    }
    {
      std::lock_guard lock(startMutex);
      workerStarted = true;
    }
    started.notify_all();
    std::this_thread::sleep_for(200ms);
  });
  cpuMs = threadCpuMs() - before;
  ASSERT_TRUE(workerStarted.load());
  // Spinning through the 200 ms would cost about 200 ms of CPU.
  EXPECT_LT(cpuMs, 60.0);
}

}  // namespace
}  // namespace velquarin::compute
