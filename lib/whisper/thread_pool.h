// A small fixed pool for the runtime's data-parallel loops. The calling thread
// takes part, so a pool of n threads starts n - 1 workers. Workers spin briefly
// between jobs (a decoder step runs a hundred short loops) and then sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velquarin::whisper {

class ThreadPool {
 public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls body(begin, end) over [0, n) split into one contiguous range per
  // thread; returns when all ranges are done.
  void parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& body);

 private:
  void workerLoop(int index);
  void runShare(int index);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> pending_{0};
  std::atomic<int> sleeping_{0};
  bool stop_ = false;
  const std::function<void(int64_t, int64_t)>* body_ = nullptr;
  int64_t n_ = 0;
};

}  // namespace velquarin::whisper
