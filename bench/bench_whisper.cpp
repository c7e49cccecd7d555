// Random-weight models shaped like ggml-small.bin (f16, q5_0, q8_0, q4_0), built from
// the real small header at start-up, run with the whisper.cpp engine's own
// parameters on 5 s of jfk.wav. Arguments of each benchmark: weight type
// (1 f16, 8 q5_0, 7 q8_0, 2 q4_0), threads, and the number of competing busy loops
// (0 for a quiet machine, 8 to share all cores with other work).
//
// - BM_MemoryRead: the floor: a plain read of a buffer larger than the
//   last-level cache, each thread streaming one contiguous stretch (1, 4, 8
//   threads), in GB/s.
// - BM_WhisperDecoderStep: one decoder step on a warm cache, with the cores
//   the pool's threads and the busy loops had on average (`pool_cores`,
//   `busy_cores`); an even share of 8 cores among 4 threads and 8 loops
//   would give the pool 2.7. `step_mb` is what a step reads (the decoder's
//   weights, the logits' embedding, the window's cross keys and values and
//   the self-attention cache), `floor_gbs` the plain read's bandwidth at as
//   many threads on the same CPUs, read between the row's batches of steps
//   (the median; `floor_spread` is its fastest read over its slowest),
//   `floor_ms` the step's bytes over it, and `floor_ratio` the step's time
//   over that: the same figure on any machine. On a quiet machine the row's
//   threads and the floor's readers run on the first CPUs, as many as the
//   threads. Its label names the kernel path.
// - BM_WhisperTranscribe: one transcribe (the random weights end it after a
//   dozen steps or so), with the encoder time, time per step and peak RSS as
//   counters, after five untimed ones, so that the peak is the one a running
//   program settles at.
// - BM_WhisperFirstDictation: load, the engine's warm-up and one transcribe in
//   a fresh process, with the peak after each (run one row per process).
// - BM_WhisperEncoder: the encoder alone on the phrase's window (audio_ctx as
//   the engine sizes it), after one transcribe made the mel and the pool.
// - BM_WhisperReady: load plus the engine's warm-up decode, i.e. how long the
//   engine's init keeps its caller busy.
// - BM_WhisperWeightStream: one product over a step's worth of weights, the
//   products alone without the rest of a step (type, threads, parts: the
//   weights cut into that many products, run one after the other as a step
//   runs them); part of 278 MB may stay in a large last-level cache, so
//   BM_MemoryRead is the floor, not this.
// - BM_WhisperWeightKernel: the same product on one thread from the cache.
// - BM_WhisperTokens: the per-core workload the kernel paths are compared
//   on: greedy decoding to the 220-token limit (no timestamps, one segment),
//   on 1, 4 or 8 threads, with the encoder and the time per token as
//   counters; its label names the kernel path in use. The path is chosen once
//   per process, so run it once per path (OpenBLAS, which the encoder's
//   attention uses, picks its kernels when it loads: OPENBLAS_CORETYPE=Haswell
//   gives it an AVX2 machine's):
//     for p in avx512 avx2-vnni avx2 scalar; do uptime;
//       VELQUARIN_CPU_PATH=$p bench_whisper --benchmark_filter=BM_WhisperTokens; done
//   and the steps against the floor, every weight type and thread count:
//     for p in avx512 avx2-vnni avx2; do uptime; VELQUARIN_CPU_PATH=$p bench_whisper
//       --benchmark_filter='BM_MemoryRead|BM_WhisperDecoderStep/.*busy:0'; done
// Peak RSS is the process's: run one weight type per process to read it.
#include "stt/whisper_cpp_rules.h"
#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"
#include "support/wav_reader.h"
#include "whisper/whisper.h"
#include "compute/cpu_features.h"
#include "compute/quantized_dot.h"
#include "compute/tensor_types.h"
#include "compute/vector_kernels.h"
#include "whisper/whisper_full.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

const char* typeName(int ftype) {
  return ftype == 1 ? "f16" : ftype == 8 ? "q5_0" : ftype == 7 ? "q8_0" : ftype == 2 ? "q4_0" : "?";
}

std::filesystem::path benchModelFile(int ftype) {
  return std::filesystem::temp_directory_path() /
         ("velquarin-bench-small-" + std::string(typeName(ftype)) + "-" + std::to_string(getpid()) + ".bin");
}

// A model of small's shape, written once per weight type and process. Its
// file is unlinked as soon as it is open, so that a run that is killed
// leaves nothing behind (the files are up to 490 MB); it is read again
// through the descriptor's name, `path`.
struct BenchModel {
  std::filesystem::path path;
  std::uintmax_t fileBytes = 0;
  whisper_context* ctx = nullptr;
  int fd = -1;

  explicit BenchModel(int ftype) {
    const std::filesystem::path file = benchModelFile(ftype);
    // Written by a child process: the generator's own f32 tensors would
    // otherwise count in this process's peak RSS.
    const pid_t child = fork();
    if (child == 0) {
      velquarin::test::SyntheticWhisperOptions options;
      options.header = velquarin::test::testDataDir() / "header-ggml-small.bin";
      options.ftype = ftype;
      try {
        velquarin::test::writeSyntheticWhisperModel(file, options);
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    const bool written =
        child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (written) fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    if (fd < 0) throw std::runtime_error("bench model could not be written");
    path = "/proc/self/fd/" + std::to_string(fd);
    fileBytes = std::filesystem::file_size(path);
    ctx = whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params());
    if (ctx == nullptr) throw std::runtime_error("bench model did not load");
  }
  ~BenchModel() {
    whisper_free(ctx);
    close(fd);
  }
};

BenchModel& benchModel(int ftype) {
  static std::map<int, std::unique_ptr<BenchModel>> models;
  auto& model = models[ftype];
  if (!model) model = std::make_unique<BenchModel>(ftype);
  return *model;
}

const std::vector<float>& benchAudio() {
  static const std::vector<float> audio = [] {
    std::vector<float> samples = velquarin::test::readWav(velquarin::test::testDataDir() / "jfk.wav").samples;
    samples.resize(5 * 16000);
    return samples;
  }();
  return audio;
}

// Loops that keep `count` cores busy while they live, as other programs would.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t sink = 0;
        while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  // The processor time the loops have had so far.
  double cpuMs() {
    double ms = 0;
    for (auto& thread : threads_) {
      clockid_t clock{};
      timespec t{};
      if (pthread_getcpuclockid(thread.native_handle(), &clock) == 0 && clock_gettime(clock, &t) == 0) {
        ms += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
      }
    }
    return ms;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

velquarin::stt::EngineOptions englishOptions() {
  velquarin::stt::EngineOptions options;
  options.language = "en";
  return options;
}

// The engine's own parameters for this much audio, at `threads` threads.
whisper_full_params engineParams(const velquarin::stt::EngineOptions& options, int threads) {
  whisper_full_params p = velquarin::stt::whisperTranscribeParams(
      false, benchAudio().size(), options, [](void*) { return false; }, nullptr);
  p.n_threads = threads;
  return p;
}

void setLabel(benchmark::State& state) {
  state.SetLabel(std::string(typeName(static_cast<int>(state.range(0)))) +
                 " threads=" + std::to_string(state.range(1)) + " busy=" + std::to_string(state.range(2)));
}

void peakRssCounters(benchmark::State& state, const BenchModel& model) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["model_mb"] = static_cast<double>(model.fileBytes) / (1024.0 * 1024.0);
  state.counters["rss_per_file"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / static_cast<double>(model.fileBytes);
}

constexpr int kSettlingTranscribes = 5;

// One transcribe of the bench audio per iteration, with the encoder's time,
// the time per decoder step and the steps as counters ("ms_per_<step>",
// "<step>s").
void timeTranscribes(benchmark::State& state, BenchModel& model, const whisper_full_params& params,
                     const std::string& step) {
  const std::vector<float>& audio = benchAudio();
  double encodeMs = 0, decodeMs = 0;
  long steps = 0;
  for (auto _ : state) {
    if (whisper_full(model.ctx, params, audio.data(), static_cast<int>(audio.size())) != 0) {
      state.SkipWithError("whisper_full failed");
      break;
    }
    const auto& r = model.ctx->recognizer;
    encodeMs += r.encodeMs;
    decodeMs += r.decodeMs;
    steps += r.decodeSteps;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["encoder_ms"] = encodeMs / runs;
  state.counters["ms_per_" + step] = steps > 0 ? decodeMs / static_cast<double>(steps) : 0.0;
  state.counters[step + "s"] = static_cast<double>(steps) / runs;
}

void BM_WhisperTranscribe(benchmark::State& state) {
  BenchModel& model = benchModel(static_cast<int>(state.range(0)));
  const auto options = englishOptions();
  const whisper_full_params params = engineParams(options, static_cast<int>(state.range(1)));
  const std::vector<float>& audio = benchAudio();
  // A few dictations first: the peak memory that counts is the one a
  // running program settles at, not the first phrase's.
  for (int i = 0; i < kSettlingTranscribes; ++i) {
    whisper_full(model.ctx, params, audio.data(), static_cast<int>(audio.size()));
  }
  {
    BusyLoops busy(static_cast<int>(state.range(2)));
    timeTranscribes(state, model, params, "step");
  }
  peakRssCounters(state, model);
  setLabel(state);
}

void BM_WhisperTokens(benchmark::State& state) {
  BenchModel& model = benchModel(static_cast<int>(state.range(0)));
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = static_cast<int>(state.range(1));
  params.language = "en";
  params.single_segment = true;
  params.no_timestamps = true;
  params.temperature_inc = 0.0f;
  params.print_progress = params.print_realtime = params.print_timestamps = false;
  const std::vector<float>& audio = benchAudio();
  whisper_full(model.ctx, params, audio.data(), static_cast<int>(audio.size()));  // sizes the pool and buffers
  timeTranscribes(state, model, params, "token");
  state.SetLabel(std::string(typeName(static_cast<int>(state.range(0)))) +
                 " threads=" + std::to_string(state.range(1)) +
                 " path=" + velquarin::compute::cpuPathName(velquarin::compute::activeCpuPath()));
}

// The calling thread's time on a core and waiting for one, from the kernel's
// scheduler statistics (zero where the kernel does not keep them).
struct CallerSchedule {
  double runMs = 0;
  double queueMs = 0;
};
CallerSchedule callerSchedule() {
  CallerSchedule s;
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    unsigned long long run = 0, queue = 0;
    if (std::fscanf(f, "%llu %llu", &run, &queue) == 2) {
      s = {static_cast<double>(run) / 1e6, static_cast<double>(queue) / 1e6};
    }
    std::fclose(f);
  }
  return s;
}

double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// ---- The memory floor: how fast this machine reads a buffer no cache holds.

// Sum of the 64-bit words of [begin, end), four 256-bit loads in flight.
__attribute__((target("avx2"))) uint64_t readStretchAvx2(const uint8_t* begin, const uint8_t* end) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (const uint8_t* p = begin; p + 128 <= end; p += 128) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 64)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 96)));
  }
  const __m256i sum = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

uint64_t readStretchScalar(const uint8_t* begin, const uint8_t* end) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (const uint8_t* p = begin; p + 32 <= end; p += 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    a += w[0], b += w[1], c += w[2], d += w[3];
  }
  return a + b + c + d;
}

// Twice the last-level cache the system reports, and never less than 1 GiB.
size_t floorBufferBytes() {
  const long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  const size_t twice = llc > 0 ? 2 * static_cast<size_t>(llc) : 0;
  return (std::max<size_t>(size_t{1} << 30, twice) + 4095) / 4096 * 4096;
}

// Reader t of the floor runs on CPU t, and a step row's threads on the
// same first CPUs (FirstCpus below). Unpinned, the floor and the step could
// each land anywhere: on a virtual machine whose CPUs share the host's
// cores two by two, four threads read 60 GB/s or 110 depending on which
// four CPUs they were given, so a floor and a step read on different ones
// compare nothing.
void pinToCpu(int cpu) {
  if (cpu >= CPU_SETSIZE) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Every thread of this process (the pool's workers and the busy loops
// included) on CPUs [0, count) while it lives, and back on the CPUs they
// had after. Threads made meanwhile take their maker's CPUs.
class FirstCpus {
 public:
  explicit FirstCpus(int count) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < count && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    applyToAll(set);
  }
  ~FirstCpus() { applyToAll(saved_); }
  FirstCpus(const FirstCpus&) = delete;
  FirstCpus& operator=(const FirstCpus&) = delete;

 private:
  static void applyToAll(const cpu_set_t& set) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      const pid_t tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
      if (tid > 0) sched_setaffinity(tid, sizeof set, &set);
    }
  }
  cpu_set_t saved_;
};

// GB/s of `threads` threads reading `buffer` once, each one contiguous
// stretch of it, the best of `rounds` rounds.
double measureReadBandwidth(const uint8_t* buffer, size_t bytes, int threads, int rounds) {
  const bool avx2 = __builtin_cpu_supports("avx2");
  std::barrier sync(threads);
  std::atomic<uint64_t> sink{0};
  auto reader = [&](int t) {
    pinToCpu(t);
    const size_t from = bytes / 128 * static_cast<size_t>(t) / threads * 128;
    const size_t to = bytes / 128 * static_cast<size_t>(t + 1) / threads * 128;
    for (int round = 0; round < rounds; ++round) {
      sync.arrive_and_wait();
      sink += avx2 ? readStretchAvx2(buffer + from, buffer + to) : readStretchScalar(buffer + from, buffer + to);
      sync.arrive_and_wait();
    }
  };
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(reader, t);
  // The caller is thread 0 and times each round from its start to its end.
  pinToCpu(0);
  double best = 0.0;
  const size_t from = 0, to = bytes / 128 / static_cast<size_t>(threads) * 128;
  for (int round = 0; round < rounds; ++round) {
    sync.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    sink += avx2 ? readStretchAvx2(buffer + from, buffer + to) : readStretchScalar(buffer + from, buffer + to);
    sync.arrive_and_wait();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / s * 1e-9);
  }
  for (auto& thread : others) thread.join();
  benchmark::DoNotOptimize(sink.load());
  return best;
}

// The floor's buffer lives in a child for the whole run, so that it never
// counts in this process's peak resident memory, and the child reads it on
// request: a step row asks for the floor between its batches of steps, so
// that the ratio compares the step with the memory as fast as it was at the
// same moment (a shared host's bandwidth can halve from one minute to the
// next).
class FloorReader {
 public:
  static FloorReader& instance() {
    static FloorReader reader;
    return reader;
  }

  // GB/s at `threads`, the best of `rounds` reads of the buffer; 0 when the
  // child is gone.
  double measure(int threads, int rounds) {
    const int request[2] = {threads, rounds};
    double gbs = 0.0;
    if (child_ <= 0 || write(request_, request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
        read(reply_, &gbs, sizeof gbs) != static_cast<ssize_t>(sizeof gbs)) {
      return 0.0;
    }
    return gbs;
  }

  ~FloorReader() {
    if (child_ <= 0) return;
    close(request_);
    close(reply_);
    int status = 0;
    waitpid(child_, &status, 0);
  }

 private:
  FloorReader() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0) return;
    if (pipe(fromChild) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      serve(toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    close(fromChild[1]);
    request_ = toChild[1];
    reply_ = fromChild[0];
  }

  [[noreturn]] static void serve(int requests, int replies) {
    const size_t bytes = floorBufferBytes();
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
    if (buffer == nullptr) _exit(1);
    for (size_t i = 0; i < bytes; i += 8) {
      const uint64_t word = i * 0x9E3779B97F4A7C15ull;
      std::memcpy(buffer + i, &word, 8);
    }
    int request[2];
    while (read(requests, request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
      const double gbs = measureReadBandwidth(buffer, bytes, std::max(1, request[0]), std::max(1, request[1]));
      if (write(replies, &gbs, sizeof gbs) != static_cast<ssize_t>(sizeof gbs)) break;
    }
    _exit(0);
  }

  pid_t child_ = -1;
  int request_ = -1, reply_ = -1;
};

// The floor bandwidth at `threads` as BM_MemoryRead reports it: the best of
// seven reads.
double readBandwidth(int threads) { return FloorReader::instance().measure(threads, 7); }

void BM_MemoryRead(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  double gbs = 0.0;
  for (auto _ : state) gbs = readBandwidth(threads);
  state.counters["GB_per_s"] = gbs;
  state.counters["buffer_mb"] = static_cast<double>(floorBufferBytes()) / (1024.0 * 1024.0);
  state.SetLabel("threads=" + std::to_string(threads));
}

// Bytes one decoder step of one token at `position` reads: every decoder
// weight but the cross keys' and values' projections (run once per window),
// the embedding again for the logits, the window's cross keys and values,
// and the self-attention cache up to the position.
double stepBytes(const velquarin::whisper::WhisperModel& model, int32_t nCtx, int32_t position) {
  const auto bytesOf = [](const velquarin::compute::WeightMatrix& w) {
    return static_cast<double>(w.rows) * static_cast<double>(w.rowBytes);
  };
  const auto& h = model.hparams;
  double bytes = bytesOf(model.tokenEmbedding);
  for (const auto& layer : model.decoder) {
    for (const auto* w : {&layer.query, &layer.key, &layer.value, &layer.out, &layer.crossQuery, &layer.crossOut,
                          &layer.fc1, &layer.fc2}) {
      bytes += bytesOf(*w);
    }
  }
  const double layers = static_cast<double>(h.nTextLayer), state = static_cast<double>(h.nTextState);
  bytes += layers * 2.0 * nCtx * state * sizeof(uint16_t);
  bytes += layers * 2.0 * (position + 1) * state * sizeof(float);
  return bytes;
}

// One decoder step (one token on a warm cache) of the same model.
void BM_WhisperDecoderStep(benchmark::State& state) {
  BenchModel& model = benchModel(static_cast<int>(state.range(0)));
  auto& r = model.ctx->recognizer;
  const auto options = englishOptions();
  whisper_full_params params = engineParams(options, static_cast<int>(state.range(1)));
  params.max_tokens = 1;  // encodes the phrase and sizes the pool; the steps come below
  params.temperature_inc = 0.0f;
  whisper_full(model.ctx, params, benchAudio().data(), static_cast<int>(benchAudio().size()));
  velquarin::whisper::KvCache cache;
  cache.reset(r.model->hparams);
  cache.length = 10;
  std::vector<float> logits;
  const int threads = static_cast<int>(state.range(1));
  const auto step = [&] {
    r.network->decode({velquarin::whisper::DecodeRow{440, 10, &cache, true}}, r.encoded, *r.pool, logits);
    benchmark::DoNotOptimize(logits.data());
  };
  // The floor is read before the first step and after every quarter second
  // of steps (on a quiet machine; with busy loops, once before they start),
  // and the ratio takes the median of those reads: a shared host's
  // bandwidth moves from one minute to the next, so a floor read at another
  // moment than the steps says little about them. The step after each read
  // is left out: the read emptied the caches and put the pool to sleep.
  const bool quiet = state.range(2) == 0;
  std::optional<FirstCpus> pinned;
  if (quiet) pinned.emplace(threads);
  std::vector<double> floors{FloorReader::instance().measure(threads, 3)};
  step();
  BusyLoops busy(static_cast<int>(state.range(2)));
  struct Totals {
    double wallMs = 0, cpuMs = 0, busyMs = 0, runMs = 0, queueMs = 0;
  } totals;
  CallerSchedule s0{};
  double cpu0 = 0, busy0 = 0;
  std::chrono::steady_clock::time_point w0;
  const auto begin = [&] {
    s0 = callerSchedule();
    cpu0 = processCpuMs();
    busy0 = busy.cpuMs();
    w0 = std::chrono::steady_clock::now();
  };
  const auto end = [&] {
    totals.wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    const CallerSchedule s1 = callerSchedule();
    totals.busyMs += busy.cpuMs() - busy0;
    totals.cpuMs += processCpuMs() - cpu0;
    totals.runMs += s1.runMs - s0.runMs;
    totals.queueMs += s1.queueMs - s0.queueMs;
  };
  begin();
  for (auto _ : state) {
    step();
    if (quiet && std::chrono::steady_clock::now() - w0 > std::chrono::milliseconds(250)) {
      end();
      state.PauseTiming();
      floors.push_back(FloorReader::instance().measure(threads, 3));
      step();
      state.ResumeTiming();
      begin();
    }
  }
  end();
  if (quiet) floors.push_back(FloorReader::instance().measure(threads, 3));
  std::sort(floors.begin(), floors.end());
  const double floorGbs = floors[floors.size() / 2];
  const double wall = totals.wallMs;
  // Cores the pool's threads (the caller's included) and the busy loops had
  // on average, their spinning included: what the scheduler shared out.
  state.counters["pool_cores"] = (totals.cpuMs - totals.busyMs) / wall;
  state.counters["busy_cores"] = totals.busyMs / wall;
  const double n = static_cast<double>(state.iterations());
  // Where the calling thread's time went per step: on a core, waiting for
  // one while runnable, and asleep (the rest).
  state.counters["caller_run_ms"] = totals.runMs / n;
  state.counters["caller_queue_ms"] = totals.queueMs / n;
  state.counters["caller_asleep_ms"] = (wall - totals.runMs - totals.queueMs) / n;
  const double bytes = stepBytes(*r.model, r.encoded.nCtx, 10);
  const double floorMs = bytes / (floorGbs * 1e9) * 1e3;
  state.counters["step_ms"] = wall / n;
  state.counters["step_mb"] = bytes / 1e6;
  state.counters["floor_gbs"] = floorGbs;
  // The fastest read of the floor over the slowest: near 1 on a steady host.
  state.counters["floor_spread"] = floors.back() / floors.front();
  state.counters["floor_ms"] = floorMs;
  state.counters["floor_ratio"] = wall / n / floorMs;
  state.SetLabel(std::string(typeName(static_cast<int>(state.range(0)))) +
                 " threads=" + std::to_string(state.range(1)) + " busy=" + std::to_string(state.range(2)) +
                 " path=" + velquarin::compute::cpuPathName(velquarin::compute::activeCpuPath()));
}

// The floor a decoder step is measured against: one product that reads as
// many weights as small's decoder step (278 MB in f16), split over the pool in
// one loop, and the same weights in `range(2)` separate products, as a step
// runs them one after another. range(0) is the weight type as the models'
// (1 f16, 8 q5_0, 7 q8_0), so a quantised product's GB/s stand beside f16's.
// Timed on the wall clock: the calling thread's CPU time leaves out the
// pool's waits.
void BM_WhisperWeightStream(benchmark::State& state) {
  using namespace velquarin::whisper;
  using namespace velquarin::compute;
  constexpr int64_t kCols = 768;
  constexpr int64_t kRows = 278LL * 1000 * 1000 / (2 * kCols);
  const int ftype = static_cast<int>(state.range(0));
  const TensorType type = ftype == 8 ? TensorType::Q5_0 : ftype == 7 ? TensorType::Q8_0 : TensorType::F16;
  const size_t rowBytes = *velquarin::compute::rowBytes(type, kCols);
  // Made per run and freed after it, so that it never counts in the peak RSS
  // of another benchmark of the same process. Every block scale is a small
  // f16 and every code byte varies.
  std::vector<uint8_t> bytes(static_cast<size_t>(kRows) * rowBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7919) >> 3);
  if (type == TensorType::F16) {
    for (size_t i = 1; i < bytes.size(); i += 2) bytes[i] = static_cast<uint8_t>(0x30 + (bytes[i] & 7));
  } else {
    const size_t blockBytes = velquarin::compute::blockBytes(type);
    for (size_t at = 0; at < bytes.size(); at += blockBytes)
      bytes[at + 1] = static_cast<uint8_t>(0x20 + (bytes[at + 1] & 7));
  }
  const bool paired = pairedRowsHelp(activeDotIsa(), type);
  const int64_t parts = state.range(2);
  ThreadPool pool(static_cast<int>(state.range(1)));
  std::vector<float> x(kCols), y(static_cast<size_t>(kRows));
  for (int64_t i = 0; i < kCols; ++i) x[static_cast<size_t>(i)] = 0.5f + 0.001f * static_cast<float>(i % 97);
  const int64_t rowsPerPart = kRows / parts;
  // Several parts run as one sequence of stages, one product each, as a
  // decoder step runs its products.
  std::vector<WeightMatrix> matrices(static_cast<size_t>(parts));
  for (int64_t p = 0; p < parts; ++p) {
    matrices[static_cast<size_t>(p)] = {type, rowsPerPart, kCols,
                                        bytes.data() + static_cast<size_t>(p * rowsPerPart) * rowBytes, rowBytes};
    // q5_0 in the layout the model loader gives it on this processor, each
    // part a matrix of its own.
    if (paired) {
      pairRows(type, bytes.data() + static_cast<size_t>(p * rowsPerPart) * rowBytes, rowBytes, rowsPerPart, kCols / 32);
    }
    matrices[static_cast<size_t>(p)].paired = paired;
  }
  ProductGroup group;
  std::vector<ThreadPool::Stage> stages;
  for (int64_t p = 0; p < parts; ++p) {
    stages.push_back(
        {[&, p] {
           const MatVecJob job{&matrices[static_cast<size_t>(p)], x.data(), y.data() + p * rowsPerPart, nullptr};
           group.prepare(&job, 1, 1);
         },
         ProductGroup::blocksOf(matrices[static_cast<size_t>(p)]),
         [&](int64_t begin, int64_t end) { group.run(begin, end); }, nullptr, nullptr});
  }
  for (auto _ : state) {
    pool.run(stages);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GB_per_s"] = benchmark::Counter(static_cast<double>(rowsPerPart * parts) * rowBytes * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(typeName(ftype)) + " threads=" + std::to_string(state.range(1)) +
                 " parts=" + std::to_string(parts));
}

// The pool's own cost per stage: a sequence of 97 stages of 48 empty parts,
// as many as a decoder step's products have blocks of 16 rows.
void BM_WhisperPoolStages(benchmark::State& state) {
  using namespace velquarin::whisper;
  using namespace velquarin::compute;
  ThreadPool pool(static_cast<int>(state.range(0)));
  std::atomic<int64_t> sink{0};
  std::vector<ThreadPool::Stage> stages;
  for (int s = 0; s < 97; ++s) {
    stages.push_back({[&] { sink.fetch_add(1, std::memory_order_relaxed); }, 48,
                      [&](int64_t begin, int64_t end) { benchmark::DoNotOptimize(begin + end); }, nullptr, nullptr});
  }
  for (auto _ : state) pool.run(stages);
  state.counters["us_per_stage"] =
      benchmark::Counter(97.0 * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same product on one thread over 1 MB of weights, which stay in the
// core's cache: how fast the kernel itself turns bytes into sums, the ceiling
// the stream above can reach at most per core.
void BM_WhisperWeightKernel(benchmark::State& state) {
  using namespace velquarin::whisper;
  using namespace velquarin::compute;
  constexpr int64_t kCols = 768;
  const int ftype = static_cast<int>(state.range(0));
  const TensorType type = ftype == 8 ? TensorType::Q5_0 : ftype == 7 ? TensorType::Q8_0 : TensorType::F16;
  const size_t rowBytes = *velquarin::compute::rowBytes(type, kCols);
  const int64_t rows = (1 << 20) / static_cast<int64_t>(rowBytes) / 16 * 16;
  std::vector<uint8_t> bytes(static_cast<size_t>(rows) * rowBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7919) >> 3);
  const size_t step = type == TensorType::F16 ? 2 : velquarin::compute::blockBytes(type);
  for (size_t at = 0; at < bytes.size(); at += step) bytes[at + 1] = static_cast<uint8_t>(0x20 + (bytes[at + 1] & 7));
  ThreadPool pool(1);
  std::vector<float> x(kCols, 0.25f), y(static_cast<size_t>(rows));
  WeightMatrix w{type, rows, kCols, bytes.data(), rowBytes};
  // q5_0 in the layout the model loader gives it on this processor.
  if (pairedRowsHelp(activeDotIsa(), type)) {
    pairRows(type, bytes.data(), rowBytes, rows, kCols / 32);
    w.paired = true;
  }
  for (auto _ : state) {
    matVec(w, x.data(), 1, y.data(), nullptr, pool);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes.size()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(typeName(ftype));
}

// The encoder alone, as the engine runs it for the phrase.
void BM_WhisperEncoder(benchmark::State& state) {
  BenchModel& model = benchModel(static_cast<int>(state.range(0)));
  auto& r = model.ctx->recognizer;
  const auto options = englishOptions();
  whisper_full_params params = engineParams(options, static_cast<int>(state.range(1)));
  params.max_tokens = 1;  // computes the mel and sizes the pool
  params.temperature_inc = 0.0f;
  whisper_full(model.ctx, params, benchAudio().data(), static_cast<int>(benchAudio().size()));
  double cpuMs = 0;
  {
    BusyLoops busy(static_cast<int>(state.range(2)));
    for (auto _ : state) {
      const double before = processCpuMs();
      r.network->encode(r.mel, 0, params.audio_ctx, *r.pool, nullptr, r.encoded);
      cpuMs += processCpuMs() - before;
      benchmark::DoNotOptimize(r.encoded.features.data());
    }
  }
  state.counters["audio_ctx"] = params.audio_ctx;
  // The CPU time of all threads per encode (busy loops excepted: run it with
  // busy=0): the work done, which a loaded machine stretches less than the
  // wall time.
  state.counters["cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  setLabel(state);
}

// Load and warm-up as the engine's init does them, on a file already written.
void BM_WhisperReady(benchmark::State& state) {
  const int ftype = static_cast<int>(state.range(0));
  const BenchModel& model = benchModel(ftype);  // writes the file once
  const auto options = englishOptions();
  whisper_full_params warmup = velquarin::stt::whisperWarmupParams(options);
  warmup.n_threads = static_cast<int>(state.range(1));
  const std::vector<float> silence(velquarin::stt::kWhisperWarmupSamples, 0.0f);
  double warmupMs = 0;
  BusyLoops busy(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    whisper_context* ctx = whisper_init_from_file_with_params(model.path.c_str(), whisper_context_default_params());
    const auto start = std::chrono::steady_clock::now();
    whisper_full(ctx, warmup, silence.data(), static_cast<int>(silence.size()));
    warmupMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    whisper_free(ctx);
  }
  state.counters["warmup_ms"] = warmupMs / static_cast<double>(state.iterations());
  setLabel(state);
}

// Resident memory now and at its peak so far, in MB (VmRSS, VmHWM).
std::pair<double, double> residentMb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  double now = 0, peak = 0;
  if (status == nullptr) return {now, peak};
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    long kb = 0;
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) now = kb / 1024.0;
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) peak = kb / 1024.0;
  }
  std::fclose(status);
  return {now, peak};
}

// The engine's init (load and warm-up) and one dictation, in a process that
// has done nothing else: the peak a user's program has from its first phrase
// on. Run one per process (the peak is the process's).
void BM_WhisperFirstDictation(benchmark::State& state) {
  const int ftype = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const double startMb = residentMb().second;
  BenchModel& model = benchModel(ftype);
  const double loadedMb = residentMb().second;
  const auto options = englishOptions();
  whisper_full_params warmup = velquarin::stt::whisperWarmupParams(options);
  warmup.n_threads = threads;
  const std::vector<float> silence(velquarin::stt::kWhisperWarmupSamples, 0.0f);
  whisper_full(model.ctx, warmup, silence.data(), static_cast<int>(silence.size()));
  const double warmMb = residentMb().second;
  const whisper_full_params params = engineParams(options, threads);
  for (auto _ : state) {
    if (whisper_full(model.ctx, params, benchAudio().data(), static_cast<int>(benchAudio().size())) != 0) {
      state.SkipWithError("whisper_full failed");
      break;
    }
  }
  const double fileMb = static_cast<double>(model.fileBytes) / (1024.0 * 1024.0);
  state.counters["start_mb"] = startMb;
  state.counters["loaded_per_file"] = loadedMb / fileMb;
  state.counters["warm_per_file"] = warmMb / fileMb;
  state.counters["rss_after_per_file"] = residentMb().first / fileMb;
  peakRssCounters(state, model);
  state.SetLabel(std::string(typeName(ftype)) + " threads=" + std::to_string(threads));
}

void typesThreadsLoad(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "threads", "busy"});
  for (int ftype : {1, 8, 7}) {
    for (int threads : {4, 8}) {
      for (int busy : {0, 8}) b->Args({ftype, threads, busy});
    }
  }
}

}  // namespace

// Every weight type at 1, 4 and 8 threads on a quiet machine, then 4 and 8
// threads beside 8 busy loops.
void stepTypesThreads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "threads", "busy"});
  for (int ftype : {1, 8, 2, 7}) {
    for (int threads : {1, 4, 8}) b->Args({ftype, threads, 0});
  }
  for (int ftype : {1, 8, 7}) {
    for (int threads : {4, 8}) b->Args({ftype, threads, 8});
  }
}

BENCHMARK(BM_MemoryRead)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhisperDecoderStep)->Apply(stepTypesThreads)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WhisperEncoder)->Apply(typesThreadsLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WhisperFirstDictation)
    ->ArgNames({"type", "threads"})
    ->Args({1, 4})
    ->Args({1, 8})
    ->Args({8, 4})
    ->Args({8, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhisperTokens)
    ->ArgNames({"type", "threads"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 4})
    ->Args({8, 4})
    ->Args({1, 8})
    ->Args({8, 8})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhisperTranscribe)->Apply(typesThreadsLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WhisperWeightStream)
    ->ArgNames({"type", "threads", "parts"})
    ->Args({1, 1, 1})
    ->Args({8, 1, 1})
    ->Args({1, 4, 1})
    ->Args({1, 4, 97})
    ->Args({1, 8, 1})
    ->Args({1, 8, 97})
    ->Args({8, 4, 1})
    ->Args({8, 8, 1})
    ->Args({8, 8, 97})
    ->Args({7, 4, 1})
    ->Args({7, 8, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_WhisperPoolStages)->ArgName("threads")->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_WhisperWeightKernel)
    ->ArgName("type")
    ->Arg(1)
    ->Arg(8)
    ->Arg(7)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WhisperReady)
    ->ArgNames({"type", "threads", "busy"})
    ->Args({1, 4, 0})
    ->Args({8, 4, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK_MAIN();
