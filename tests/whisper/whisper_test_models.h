// Tiny random Whisper models and helpers shared by the recognition tests.
#pragma once

#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"
#include "whisper/whisper.h"

#include <filesystem>
#include <string>
#include <vector>

namespace velquarin::test {

// A 64-wide, 4-head model with 2 + 2 layers and the real vocabulary, fast
// enough for the sanitizer build.
inline SyntheticWhisperOptions tinyWhisperOptions(const std::string& header = "header-ggml-tiny.bin",
                                                  int32_t ftype = 0) {
  SyntheticWhisperOptions options;
  options.header = testDataDir() / header;
  options.ftype = ftype;
  options.nState = 64;
  options.nHead = 4;
  options.nAudioLayer = 2;
  options.nTextLayer = 2;
  options.nTextCtx = 64;
  return options;
}

// Owns a loaded context; null when the load failed.
struct WhisperContext {
  whisper_context* ctx = nullptr;
  explicit WhisperContext(const std::filesystem::path& path)
      : ctx(whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params())) {}
  ~WhisperContext() { whisper_free(ctx); }
  WhisperContext(const WhisperContext&) = delete;
  WhisperContext& operator=(const WhisperContext&) = delete;
};

// The engine's parameters for a short phrase, without the temperature
// fallback (tests of the fallback turn it back on).
inline whisper_full_params quickParams(int audioCtx = 64) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.audio_ctx = audioCtx;
  p.n_threads = 2;
  p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.single_segment = true;
  p.suppress_nst = true;
  p.temperature_inc = 0.0f;
  return p;
}

}  // namespace velquarin::test
