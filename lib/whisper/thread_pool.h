// A small fixed pool for the runtime's data-parallel loops. The calling thread
// takes part, so a pool of n threads starts n - 1 workers. Work is handed out
// in parts from a shared counter, so a worker the system has not scheduled
// yet never holds up a loop: whoever runs takes the next part. Parts shrink
// as the loop nears its end, so the threads finish it together.
//
// A sequence of loops (a decoder step runs several dozen short ones) can be
// given at once as stages: whoever finishes the last part of a stage runs
// the next one's serial set-up and opens it, so no single thread leads and a
// thread the system stops between loops holds nothing up.
//
// Waiting is bounded: between loops the workers spin for `spin`, then sleep
// until there is work; a thread whose stage has no parts left to take spins
// as long for the next one, then sleeps until it opens. On a busy machine the
// pool thus gives its cores back instead of burning them while the threads
// that hold the work wait for one.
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

  // One loop of a sequence: `first` (when set) runs alone once the stages
  // before are done, then body(begin, end) over contiguous parts of [0, parts).
  // `parts` is read after `first` has run, so `first` may set it.
  struct Stage {
    std::function<void()> first;
    int64_t parts = 0;
    std::function<void(int64_t, int64_t)> body;
  };

  explicit ThreadPool(int threads, std::chrono::microseconds spin = kDefaultSpin);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls body(begin, end) over contiguous parts of [0, n); returns when all
  // are done. An exception from a part is rethrown here, after the others.
  void parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& body);

  // Runs the stages in order, each as parallelFor would, and returns when the
  // last is done. An exception from a `first` or a part ends the sequence:
  // the other parts of its stage still run, no later stage does, and it is
  // rethrown here.
  void run(std::vector<Stage>& stages);

  // Workers asleep right now (they spun for their bound and found no work).
  int sleepingWorkers() const { return sleeping_.load(); }

 private:
  // Each counter on a cache line of its own: every claim writes `next`, and
  // every thread adds what it did to `done` once per stage.
  struct Counters {
    alignas(64) std::atomic<int64_t> next{0};
    int64_t parts = 0;
    alignas(64) std::atomic<int64_t> done{0};
  };
  struct Job {
    Stage* stages = nullptr;
    int count = 0;
    int64_t shares = 1;  // a part is at most 1 / shares of what is left
    std::unique_ptr<Counters[]> counters;
    std::atomic<int> current{0};  // the stage open now; `count` once all are done
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;
  };

  void start(Stage* stages, int count);
  void workerLoop();
  void work(Job& job);
  static void open(Job& job, int stage);
  static void fail(Job& job);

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
