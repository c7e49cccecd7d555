#include "compute/thread_pool.h"

#include <algorithm>

#include <sched.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELQUARIN_PAUSE() _mm_pause()
#else
#define VELQUARIN_PAUSE() ((void)0)
#endif

namespace velquarin::compute {

namespace {
// A claim takes at most this share of what is left of a lane, so the last
// pieces are small and the threads finish a loop together.
constexpr int64_t kPiecesOfLane = 4;
thread_local int gCurrentThread = 0;
// The calling thread's place in the pool whose loop it runs, for as long as
// it runs it (the place it had before comes back after, exception or not).
class PlaceInPool {
 public:
  explicit PlaceInPool(int self) : outer_(gCurrentThread) { gCurrentThread = self; }
  ~PlaceInPool() { gCurrentThread = outer_; }
  PlaceInPool(const PlaceInPool&) = delete;
  PlaceInPool& operator=(const PlaceInPool&) = delete;

 private:
  int outer_;
};
std::chrono::steady_clock::time_point& lastOffer() {
  thread_local auto last = std::chrono::steady_clock::now();
  return last;
}

// The shortest time slice the scheduler grants.
constexpr uint64_t kSliceNs = 100'000;
// How long a thread works through parts before it offers its core to others.
constexpr std::chrono::microseconds kYieldEvery{300};

// Between two parts a thread holds no work anyone waits for (once it has
// counted what it made), so that is where it gives its core to another
// program that wants it, every kYieldEvery of work. Otherwise the system
// takes the core at its next tick, as likely as not in the middle of a part,
// which the whole stage then waits for. On a quiet machine nothing else is
// waiting and the thread goes straight on.
bool timeToOfferCore() { return std::chrono::steady_clock::now() - lastOffer() >= kYieldEvery; }

void offerCore() {
  sched_yield();
  lastOffer() = std::chrono::steady_clock::now();
}

// Spins until `ready()` or until `bound` has passed; true when ready. The
// clock is read every few dozen pauses only.
template <class Ready>
bool spinUntil(std::chrono::microseconds bound, Ready ready) {
  if (ready()) return true;
  if (bound.count() <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      VELQUARIN_PAUSE();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}
// Asks the scheduler for short time slices for the calling thread, once. The
// pool's threads run in short bursts between waits; with short slices a
// thread that wakes on a busy machine gets a core within a fraction of a
// millisecond instead of after another program's whole slice, and one that
// is stopped while it holds a part is back as soon. Its share of the
// processor stays what it was.
void askForShortSlices() {
#if defined(__linux__) && defined(SYS_sched_setattr)
  thread_local bool asked = false;
  if (asked) return;
  asked = true;
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
    uint32_t utilMin, utilMax;
  } attr{};
  attr.size = sizeof attr;
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != 0) return;  // SCHED_OTHER only
  attr.size = sizeof attr;
  attr.flags &= 1;  // keeps SCHED_FLAG_RESET_ON_FORK only
  attr.runtime = kSliceNs;
  syscall(SYS_sched_setattr, 0, &attr, 0);  // older kernels refuse it or ignore it: nothing lost
#endif
}

}  // namespace

int ThreadPool::currentThread() { return gCurrentThread; }

ThreadPool::ThreadPool(int threads, std::chrono::microseconds spin) : spin_(spin) {
  for (int i = 1; i < std::max(1, threads); ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::fail(Job& job) {
  std::lock_guard<std::mutex> lock(job.errorMutex);
  if (!job.error) job.error = std::current_exception();
  job.failed.store(true, std::memory_order_relaxed);
}

// Runs the set-up of `stage` and of the empty stages after it, then opens the
// first one with parts (or ends the sequence). Called by one thread at a time:
// the caller for the first stage, then whoever finished the stage before.
void ThreadPool::open(Job& job, int stage) {
  for (; stage < job.count; ++stage) {
    if (job.failed.load(std::memory_order_relaxed)) {
      stage = job.count;
      break;
    }
    Stage& next = job.stages[stage];
    if (next.first) {
      try {
        next.first();
      } catch (...) {
        fail(job);
        continue;
      }
    }
    // Threads that arrive late read the size here, never from the caller's
    // stages, which are gone once the sequence is done.
    const int64_t parts = std::max<int64_t>(0, next.parts);
    job.counters[stage].parts = parts;
    Lane* lanes = &job.lanes[static_cast<size_t>(stage) * job.threads];
    for (int t = 0; t < job.threads; ++t) {
      lanes[t].next.store(parts * t / job.threads, std::memory_order_relaxed);
      lanes[t].end = parts * (t + 1) / job.threads;
    }
    if (parts > 0) break;
  }
  job.current.store(std::min(stage, job.count), std::memory_order_release);
  job.current.notify_all();
}

// Takes a piece from the front of `lane`: [begin, end), or begin == end when
// the lane is used up.
std::pair<int64_t, int64_t> ThreadPool::take(Lane& lane) {
  int64_t begin = lane.next.load(std::memory_order_relaxed);
  int64_t end = 0;
  do {
    if (begin >= lane.end) return {0, 0};
    end = begin + std::max<int64_t>(1, (lane.end - begin) / kPiecesOfLane);
  } while (!lane.next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
  return {begin, end};
}

void ThreadPool::work(Job& job, int self) {
  const PlaceInPool place(self);
  int stage = job.current.load(std::memory_order_acquire);
  while (stage < job.count) {
    Counters& counters = job.counters[stage];
    const int64_t n = counters.parts;
    Lane* lanes = &job.lanes[static_cast<size_t>(stage) * job.threads];
    int64_t made = 0;  // parts this thread made of this stage, added to `done` once it finds no more
    bool opened = false;
    bool prepared = false;  // this thread has run the stage's `each`
    bool ready = true;      // and it did not fail
    // Its own lane first, then the others' in turn.
    for (int l = 0; l < job.threads && !opened; ++l) {
      Lane& lane = lanes[(self + l) % job.threads];
      for (;;) {
        const auto [begin, end] = take(lane);
        if (begin == end) break;
        // A claimed part keeps the sequence from ending, so the stages are
        // still there.
        const Stage& current = job.stages[stage];
        if (!prepared && current.each) {
          try {
            current.each();
          } catch (...) {
            fail(job);
            ready = false;
          }
        }
        prepared = true;
        try {
          if (ready) current.body(begin, end);
        } catch (...) {
          fail(job);
        }
        made += end - begin;
        if (timeToOfferCore()) {
          // Count what was made first, so the stage never waits for a thread
          // that gave its core away.
          const bool last = counters.done.fetch_add(made, std::memory_order_acq_rel) + made == n;
          made = 0;
          if (last) {
            open(job, stage + 1);
            opened = true;
            break;
          }
          offerCore();
        }
      }
    }
    if (made > 0) {
      // While this thread's parts are uncounted the sequence cannot end, so
      // the next stage is still there to warm; the last thread goes on to
      // open it instead.
      const int after = stage + 1;
      if (after < job.count && job.stages[after].warm && counters.done.load(std::memory_order_relaxed) + made < n) {
        const int64_t parts = job.stages[after].parts;
        const int64_t begin = parts * self / job.threads, end = parts * (self + 1) / job.threads;
        if (begin < end) {
          try {
            job.stages[after].warm(begin, end);
          } catch (...) {
            fail(job);
          }
        }
      }
      if (counters.done.fetch_add(made, std::memory_order_acq_rel) + made == n) open(job, stage + 1);
    }
    // Nothing left to take here: wait for whoever holds the last parts.
    const int seen = stage;
    if (!spinUntil(spin_, [&] { return job.current.load(std::memory_order_acquire) != seen; })) {
      while (job.current.load(std::memory_order_acquire) == seen) job.current.wait(seen, std::memory_order_acquire);
    }
    stage = job.current.load(std::memory_order_acquire);
  }
}

void ThreadPool::start(Stage* stages, int count) {
  askForShortSlices();
  auto job = std::make_shared<Job>();
  job->stages = stages;
  job->count = count;
  job->threads = threads();
  job->counters = std::make_unique<Counters[]>(static_cast<size_t>(count));
  job->lanes = std::make_unique<Lane[]>(static_cast<size_t>(count) * job->threads);
  open(*job, 0);
  if (job->current.load(std::memory_order_relaxed) < count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      generation_.fetch_add(1, std::memory_order_release);
    }
    if (sleeping_.load() > 0) wake_.notify_all();
    work(*job, 0);
  }
  // Only parts already taken were waited for; the stages are not touched by
  // anyone now, since every later claim finds its counter exhausted.
  if (job->error) std::rethrow_exception(job->error);
}

void ThreadPool::parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& body) {
  if (n <= 0) return;
  if (workers_.empty() || n == 1) {
    const PlaceInPool place(0);
    body(0, n);
    return;
  }
  Stage stage{nullptr, n, body, nullptr, nullptr};
  start(&stage, 1);
}

void ThreadPool::run(std::vector<Stage>& stages) {
  if (stages.empty()) return;
  if (workers_.empty()) {
    const PlaceInPool place(0);
    for (Stage& stage : stages) {
      if (stage.first) stage.first();
      if (stage.parts <= 0) continue;
      if (stage.each) stage.each();
      stage.body(0, stage.parts);
    }
    return;
  }
  start(stages.data(), static_cast<int>(stages.size()));
}

void ThreadPool::workerLoop(int self) {
  askForShortSlices();
  uint64_t seen = 0;
  for (;;) {
    spinUntil(spin_, [&] { return generation_.load(std::memory_order_acquire) != seen; });
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (generation_.load() == seen) {
        sleeping_.fetch_add(1);
        wake_.wait(lock, [&] { return generation_.load() != seen; });
        sleeping_.fetch_sub(1);
      }
      seen = generation_.load();
      if (stop_) return;
      job = job_;
    }
    if (job) work(*job, self);
  }
}

}  // namespace velquarin::compute
