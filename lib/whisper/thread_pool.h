// A small fixed pool for the runtime's data-parallel loops. The calling thread
// takes part, so a pool of n threads starts n - 1 workers. Work is handed out
// in parts from a shared counter, so a worker the system has not scheduled
// yet never holds up a loop: whoever runs takes the next part. Parts shrink
// as the loop nears its end, so the threads finish it together.
//
// Waiting is bounded: between loops (a decoder step runs about a hundred short
// ones) the workers spin for `spin`, then sleep until the next loop; a caller
// whose last parts are still running elsewhere spins as long, then sleeps
// until they are done. On a busy machine the pool thus gives its cores back
// instead of burning them while the threads that hold the work wait for one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velquarin::whisper {

class ThreadPool {
 public:
  static constexpr std::chrono::microseconds kDefaultSpin{100};

  explicit ThreadPool(int threads, std::chrono::microseconds spin = kDefaultSpin);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls body(begin, end) over contiguous parts of [0, n); returns when all
  // are done. An exception from a part is rethrown here, after the others.
  void parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& body);

  // Workers asleep right now (they spun for their bound and found no work).
  int sleepingWorkers() const { return sleeping_.load(); }

 private:
  struct Job {
    const std::function<void(int64_t, int64_t)>* body = nullptr;
    int64_t n = 0;
    int64_t shares = 1;  // a part is at most 1 / shares of what is left
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    std::mutex errorMutex;
    std::exception_ptr error;
  };

  void workerLoop();
  static void work(Job& job);

  const std::chrono::microseconds spin_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleeping_{0};
  bool stop_ = false;
  std::shared_ptr<Job> job_;
};

}  // namespace velquarin::whisper
