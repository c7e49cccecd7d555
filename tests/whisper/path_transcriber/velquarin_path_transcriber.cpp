// Transcribes a WAV file with a ggml model on one thread, greedy, and prints
// the kernel path the runtime took, then one line per token: its id and
// probability. Tests run it once per VELQUARIN_CPU_PATH, since the path is
// chosen once per process.
//
//   velquarin_path_transcriber <model.bin> <audio.wav> <seconds> <max tokens>
#include "compute/cpu_features.h"
#include "support/wav_reader.h"
#include "whisper/whisper.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <model.bin> <audio.wav> <seconds> <max tokens>\n", argv[0]);
    return 64;
  }
  std::printf("path %s\n", velquarin::compute::cpuPathName(velquarin::compute::activeCpuPath()));
  std::vector<float> samples;
  try {
    samples = velquarin::test::readWav(argv[2]).samples;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  samples.resize(static_cast<size_t>(std::atof(argv[3]) * 16000));
  whisper_context* ctx = whisper_init_from_file_with_params(argv[1], whisper_context_default_params());
  if (ctx == nullptr) {
    std::fprintf(stderr, "model did not load\n");
    return 1;
  }
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 1;
  p.language = "en";
  p.single_segment = true;
  p.no_timestamps = true;
  p.temperature_inc = 0.0f;
  p.max_tokens = std::atoi(argv[4]);
  p.print_progress = p.print_realtime = p.print_timestamps = false;
  const int status = whisper_full(ctx, p, samples.data(), static_cast<int>(samples.size()));
  if (status != 0) {
    std::fprintf(stderr, "whisper_full failed: %d\n", status);
    whisper_free(ctx);
    return 1;
  }
  for (int s = 0; s < whisper_full_n_segments(ctx); ++s) {
    for (int t = 0; t < whisper_full_n_tokens(ctx, s); ++t) {
      const whisper_token_data token = whisper_full_get_token_data(ctx, s, t);
      std::printf("%d %.9g\n", token.id, token.p);
    }
  }
  whisper_free(ctx);
  return 0;
}
