#include "whisper/thread_pool.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELQUARIN_PAUSE() _mm_pause()
#else
#define VELQUARIN_PAUSE() ((void)0)
#endif

namespace velquarin::whisper {

namespace {
constexpr int64_t kSharesPerThread = 2;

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
}  // namespace

ThreadPool::ThreadPool(int threads, std::chrono::microseconds spin) : spin_(spin) {
  for (int i = 1; i < std::max(1, threads); ++i) workers_.emplace_back([this] { workerLoop(); });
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

void ThreadPool::work(Job& job) {
  for (;;) {
    // Parts shrink with the work left (a share of it for each thread, halved),
    // so the last ones are small: whoever finishes early takes them, and a
    // loop ends at about the same time on every thread.
    int64_t begin = job.next.load(std::memory_order_relaxed);
    int64_t end = 0;
    do {
      if (begin >= job.n) return;
      end = std::min(job.n, begin + std::max<int64_t>(1, (job.n - begin) / job.shares));
    } while (!job.next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
    try {
      (*job.body)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(job.errorMutex);
      if (!job.error) job.error = std::current_exception();
    }
    // Whoever finishes the last part wakes a caller that went to sleep.
    if (job.done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == job.n) job.done.notify_all();
  }
}

void ThreadPool::parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& body) {
  if (n <= 0) return;
  if (workers_.empty() || n == 1) {
    body(0, n);
    return;
  }
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->n = n;
  job->shares = kSharesPerThread * threads();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    generation_.fetch_add(1, std::memory_order_release);
  }
  if (sleeping_.load() > 0) wake_.notify_all();
  work(*job);
  // Only parts already taken are waited for; `body` is not touched by anyone
  // once they are done, since every later claim finds the counter exhausted.
  const auto finished = [&] { return job->done.load(std::memory_order_acquire) >= job->n; };
  if (!spinUntil(spin_, finished)) {
    for (int64_t seen = job->done.load(std::memory_order_acquire); seen < job->n;
         seen = job->done.load(std::memory_order_acquire)) {
      job->done.wait(seen, std::memory_order_acquire);
    }
  }
  if (job->error) std::rethrow_exception(job->error);
}

void ThreadPool::workerLoop() {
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
    if (job) work(*job);
  }
}

}  // namespace velquarin::whisper
