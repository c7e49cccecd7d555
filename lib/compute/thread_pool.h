// A small fixed pool for the runtime's data-parallel loops. The calling thread
// takes part, so a pool of n threads starts n - 1 workers. Each loop is cut
// into one lane of parts per thread, each with a counter of its own: a thread
// takes small pieces from the front of its own lane, then from the others'
// once its own is done, so a worker the system has not scheduled yet never
// holds up a loop, and the threads do not queue on one shared counter.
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
#include <utility>
#include <vector>

namespace velquarin::compute {

class ThreadPool {
 public:
  static constexpr std::chrono::microseconds kDefaultSpin{100};

  // One loop of a sequence: `first` (when set) runs alone once the stages
  // before are done, then body(begin, end) over contiguous parts of [0, parts).
  // `parts` is read after `first` has run, so `first` may set it.
  // `warm` (when set) is called by each thread that has made parts of the
  // stage before and finds none left to take, with the parts of its own lane
  // of this stage as the `parts` given cut them (a `first` that sets them has
  // not run yet): it asks for the memory those parts read, so the memory
  // stays busy while the last parts before are made. It must not read what
  // the stages before write.
  // `each` (when set) runs on every thread that takes parts of the stage,
  // before its first one, once the stages before are done (and `first` has
  // run): the set-up that thread's parts read, made by each thread for
  // itself (into storage of its own, found with currentThread()), so that no
  // thread waits while one makes it for all.
  struct Stage {
    std::function<void()> first;
    int64_t parts = 0;
    std::function<void(int64_t, int64_t)> body;
    std::function<void(int64_t, int64_t)> warm;
    std::function<void()> each;
  };

  explicit ThreadPool(int threads, std::chrono::microseconds spin = kDefaultSpin);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // In a part or an `each` of a loop a pool runs, the running thread's place
  // in that pool: 0 (the caller) to threads() - 1. 0 on any other thread.
  static int currentThread();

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
  // Every counter on a cache line of its own. A thread's claims write the
  // `next` of its own lane, which stays in its core's cache until another
  // thread comes to help; every thread adds what it made to `done` once.
  struct alignas(64) Lane {
    std::atomic<int64_t> next{0};
    int64_t end = 0;
  };
  struct alignas(64) Counters {
    std::atomic<int64_t> done{0};
    int64_t parts = 0;
  };
  struct Job {
    Stage* stages = nullptr;
    int count = 0;
    int threads = 1;
    std::unique_ptr<Counters[]> counters;
    std::unique_ptr<Lane[]> lanes;  // `threads` per stage: one per thread
    std::atomic<int> current{0};    // the stage open now; `count` once all are done
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;
  };

  void start(Stage* stages, int count);
  void workerLoop(int self);
  void work(Job& job, int self);
  static std::pair<int64_t, int64_t> take(Lane& lane);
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

}  // namespace velquarin::compute
