// One transcription of 5 s of jfk.wav with a random-weight model shaped like
// ggml-small.bin (f16), built from the real small header at start-up, with the
// settings the whisper.cpp engine uses for a small model. Reports the encoder
// time, the time per decoder step, the steps run, the total and the peak RSS.
#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"
#include "support/wav_reader.h"
#include "whisper/whisper.h"
#include "whisper/whisper_full.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace {

struct BenchModel {
  std::filesystem::path path;
  std::uintmax_t fileBytes = 0;
  whisper_context* ctx = nullptr;
  std::vector<float> audio;

  BenchModel() {
    path = std::filesystem::temp_directory_path() / ("velquarin-bench-small-" + std::to_string(getpid()) + ".bin");
    velquarin::test::SyntheticWhisperOptions options;
    options.header = velquarin::test::testDataDir() / "header-ggml-small.bin";
    options.ftype = 1;
    velquarin::test::writeSyntheticWhisperModel(path, options);
    fileBytes = std::filesystem::file_size(path);
    ctx = whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params());
    if (ctx == nullptr) throw std::runtime_error("bench model did not load");
    audio = velquarin::test::readWav(velquarin::test::testDataDir() / "jfk.wav").samples;
    audio.resize(5 * 16000);
  }
  ~BenchModel() {
    whisper_free(ctx);
    std::filesystem::remove(path);
  }
};

BenchModel& benchModel() {
  static BenchModel model;
  return model;
}

// The engine's parameters for a non-large model and this much audio.
whisper_full_params engineParams(int threads, int samples, void* abortData) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  const int audioMs = samples * 1000 / 16000;
  p.audio_ctx = std::max(256, std::min(1500, audioMs / 20 + 50));
  p.temperature = 0.0f;
  p.temperature_inc = 0.2f;
  p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.no_timestamps = false;
  p.single_segment = true;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.language = "en";
  p.initial_prompt = nullptr;
  p.abort_callback = [](void*) { return false; };
  p.abort_callback_user_data = abortData;
  p.n_threads = threads;
  return p;
}

void BM_WhisperTranscribe(benchmark::State& state) {
  BenchModel& model = benchModel();
  const int threads = static_cast<int>(state.range(0));
  const whisper_full_params params = engineParams(threads, static_cast<int>(model.audio.size()), nullptr);
  double encodeMs = 0, decodeMs = 0;
  long steps = 0, tokens = 0;
  for (auto _ : state) {
    if (whisper_full(model.ctx, params, model.audio.data(), static_cast<int>(model.audio.size())) != 0) {
      state.SkipWithError("whisper_full failed");
      break;
    }
    const auto& r = model.ctx->recognizer;
    encodeMs += r.encodeMs;
    decodeMs += r.decodeMs;
    steps += r.decodeSteps;
    for (int i = 0; i < whisper_full_n_segments(model.ctx); ++i) tokens += whisper_full_n_tokens(model.ctx, i);
  }
  const double runs = static_cast<double>(state.iterations());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["encoder_ms"] = encodeMs / runs;
  state.counters["ms_per_step"] = steps > 0 ? decodeMs / static_cast<double>(steps) : 0.0;
  state.counters["prompt_ms"] = model.ctx->recognizer.promptMs;
  state.counters["steps"] = static_cast<double>(steps) / runs;
  state.counters["tokens"] = static_cast<double>(tokens) / runs;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["model_mb"] = static_cast<double>(model.fileBytes) / (1024.0 * 1024.0);
}

// One decoder step (one token on a warm cache) of the same model.
void BM_WhisperDecoderStep(benchmark::State& state) {
  BenchModel& model = benchModel();
  auto& r = model.ctx->recognizer;
  const int threads = static_cast<int>(state.range(0));
  const whisper_full_params params = engineParams(threads, static_cast<int>(model.audio.size()), nullptr);
  whisper_full(model.ctx, params, model.audio.data(), static_cast<int>(model.audio.size()));
  velquarin::whisper::KvCache cache;
  cache.reset(r.model->hparams);
  cache.length = 10;
  std::vector<float> logits;
  for (auto _ : state) {
    r.network->decode({velquarin::whisper::DecodeRow{440, 10, &cache, true}}, r.encoded, *r.pool, logits);
    benchmark::DoNotOptimize(logits.data());
  }
}

}  // namespace

BENCHMARK(BM_WhisperDecoderStep)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WhisperTranscribe)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
