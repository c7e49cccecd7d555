// Silero VAD speed: microseconds per 512-sample frame, streamed one frame per
// call on one thread over jfk.wav, as the audio worker runs it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support/wav_reader.h"
#include "compute/kernels.h"
#include "whisper/whisper.h"

namespace {

// The environment variable wins when it is set and not empty; otherwise the path fixed at build
// time is used.
std::filesystem::path dataDir() {
  if (const char* dir = std::getenv("VELQUARIN_TEST_DATA_DIR"); dir != nullptr && *dir != '\0') return dir;
  return VELQUARIN_TEST_DATA_DIR;
}

// `avx512` false holds the kernels to their AVX2 forms, as on a processor without AVX-512.
void streamJfk(benchmark::State& state, const char* model, bool vectorKernels, bool avx512 = true) {
  std::vector<float> samples;
  // A clip that cannot be read skips this benchmark instead of failing the whole run.
  try {
    samples = velquarin::test::readWav(dataDir() / "jfk.wav").samples;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto params = whisper_vad_default_context_params();
  params.n_threads = 1;
  whisper_vad_context* ctx = whisper_vad_init_from_file_with_params((dataDir() / model).c_str(), params);
  if (ctx == nullptr) {
    state.SkipWithError("model not found");
    return;
  }
  // These switches act on the whole process, so they are set back to true once the loop ends, and
  // later benchmarks run with full kernels.
  velquarin::compute::setVectorKernelsEnabled(vectorKernels);
  velquarin::compute::setAvx512KernelsEnabled(avx512);
  // A trailing partial frame is dropped: for example, 1000 samples give 1 frame, and the last 488
  // samples are never streamed.
  const std::size_t frames = samples.size() / 512;
  std::size_t frame = 0;
  for (auto _ : state) {
    // After the last frame the stream wraps to the start and clears the model's carried state, so
    // the clip's end does not run into its beginning.
    if (frame == frames) {
      frame = 0;
      whisper_vad_reset_state(ctx);
    }
    benchmark::DoNotOptimize(whisper_vad_detect_speech_no_reset(ctx, samples.data() + 512 * frame, 512));
    benchmark::DoNotOptimize(whisper_vad_probs(ctx)[0]);
    ++frame;
  }
  velquarin::compute::setVectorKernelsEnabled(true);
  velquarin::compute::setAvx512KernelsEnabled(true);
  whisper_vad_free(ctx);
  // Each iteration is one frame, so the items rate reads as frames per second.
  state.SetItemsProcessed(state.iterations());
}

// The whole clip goes through in one call per iteration, with the default thread count.
void wholeClip(benchmark::State& state) {
  const auto samples = velquarin::test::readWav(dataDir() / "jfk.wav").samples;
  whisper_vad_context* ctx = whisper_vad_init_from_file_with_params((dataDir() / "ggml-silero-v5.1.2.bin").c_str(),
                                                                    whisper_vad_default_context_params());
  if (ctx == nullptr) {
    state.SkipWithError("model not found");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(whisper_vad_detect_speech(ctx, samples.data(), static_cast<int>(samples.size())));
  }
  whisper_vad_free(ctx);
  // Frames are rounded up here: 1000 samples count as 2 frames.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>((samples.size() + 511) / 512));
}

BENCHMARK_CAPTURE(streamJfk, v5_1_2, "ggml-silero-v5.1.2.bin", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(streamJfk, v6_2_0, "ggml-silero-v6.2.0.bin", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(streamJfk, v5_1_2_avx2, "ggml-silero-v5.1.2.bin", true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(streamJfk, v5_1_2_portable, "ggml-silero-v5.1.2.bin", false)->Unit(benchmark::kMicrosecond);
BENCHMARK(wholeClip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
