// The pool's loops cover every index once, its workers take part, a part's
// exception reaches the caller, and both the workers and the caller stop
// spinning after their bound: they sleep rather than burn a busy machine.
#include "whisper/thread_pool.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velquarin::whisper {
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
  double cpuMs = 0.0;
  // Two parts: the caller's returns once the worker has begun the other,
  // which then takes 200 ms; the caller has nothing left but to wait.
  const double before = threadCpuMs();
  pool.parallelFor(2, [&](int64_t, int64_t) {
    if (std::this_thread::get_id() == caller) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!workerStarted.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
      return;
    }
    workerStarted = true;
    std::this_thread::sleep_for(200ms);
  });
  cpuMs = threadCpuMs() - before;
  ASSERT_TRUE(workerStarted.load());
  // Spinning through the 200 ms would cost about 200 ms of CPU.
  EXPECT_LT(cpuMs, 60.0);
}

}  // namespace
}  // namespace velquarin::whisper
