// The VAD half of whisper.h: a context around SileroVad, whole-clip and
// streaming detection sharing one chunk loop.
#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <vector>

#include "whisper/runtime_log.h"
#include "vad/silero_vad.h"
#include "whisper/whisper.h"

using velquarin::vad::SileroVad;
using velquarin::whisper::logEnabled;
using velquarin::whisper::logLine;

// Owns the loaded network and the results of calls: probs holds one probability per chunk of the
// latest detection, window is scratch for a last chunk shorter than 512 samples, and totalMs adds
// up the timed detections.
struct whisper_vad_context {
  std::unique_ptr<SileroVad> vad;
  std::vector<float> probs;
  std::vector<float> window = std::vector<float>(SileroVad::kWindow);
  int n_threads = 1;
  double totalMs = 0.0;
};

namespace {

// Shared by both detection entry points; it never resets the LSTM state, so the caller decides
// whether a call continues the previous audio.
bool detectSpeech(whisper_vad_context* vctx, const float* samples, int n_samples, const char* caller) {
  if (vctx == nullptr) {
    logLine(GGML_LOG_LEVEL_ERROR, "%s: no VAD context\n", caller);
    return false;
  }
  if (n_samples < 0 || (samples == nullptr && n_samples > 0)) {
    logLine(GGML_LOG_LEVEL_ERROR, "%s: invalid samples (%d)\n", caller, n_samples);
    return false;
  }
  constexpr int n_window = SileroVad::kWindow;
  // Ceiling division: 1000 samples give 1 + 1 = 2 chunks, the second holding 488 samples; zero
  // samples give no chunks and an empty probs.
  const int n_chunks = n_samples / n_window + (n_samples % n_window != 0 ? 1 : 0);
  logLine(GGML_LOG_LEVEL_INFO, "%s: detecting speech in %d samples\n", caller, n_samples);
  logLine(GGML_LOG_LEVEL_INFO, "%s: n_chunks: %d\n", caller, n_chunks);
  // Reallocated on every call; if a chunk fails, its entry and all later ones stay 0.0.
  vctx->probs.assign(static_cast<std::size_t>(n_chunks), 0.0f);
  logLine(GGML_LOG_LEVEL_INFO, "%s: props size: %u\n", caller, static_cast<unsigned>(vctx->probs.size()));

  // The clock is read only when logging is on.
  const auto start = logEnabled() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  for (int i = 0; i < n_chunks; ++i) {
    const int begin = i * n_window;
    const int length = std::min(n_samples - begin, n_window);
    const float* chunk = samples + begin;
    // A short last chunk is copied into the context's window and zero-filled to 512 so that
    // scoreChunk always sees a full window; with 488 samples, the last 24 are zeros.
    if (length < n_window) {
      logLine(GGML_LOG_LEVEL_INFO, "%s: chunk_len: %d < n_window: %d\n", caller, length, n_window);
      std::copy_n(chunk, length, vctx->window.begin());
      std::fill(vctx->window.begin() + length, vctx->window.end(), 0.0f);
      chunk = vctx->window.data();
    }
    float probability = 0.0f;
    if (!vctx->vad->scoreChunk(chunk, probability)) {
      logLine(GGML_LOG_LEVEL_ERROR, "%s: failed to compute VAD graph\n", caller);
      return false;
    }
    vctx->probs[static_cast<std::size_t>(i)] = probability;
  }
  if (logEnabled()) {
    // totalMs is not cleared between calls, so the logged time is a running total for the context.
    vctx->totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    logLine(GGML_LOG_LEVEL_INFO, "%s: vad time = %.2f ms processing %d samples\n", caller, vctx->totalMs, n_samples);
  }
  return true;
}

}  // namespace

extern "C" {

whisper_vad_context_params whisper_vad_default_context_params(void) {
  whisper_vad_context_params params;
  params.n_threads = 4;
  params.use_gpu = false;
  params.gpu_device = 0;
  return params;
}

whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path_model, whisper_vad_context_params params) {
  if (path_model == nullptr) {
    logLine(GGML_LOG_LEVEL_ERROR, "%s: no model path\n", __func__);
    return nullptr;
  }
  try {
    std::string error;
    auto vad = SileroVad::load(path_model, error);
    if (!vad) {
      logLine(GGML_LOG_LEVEL_ERROR, "%s: failed to load VAD model '%s': %s\n", __func__, path_model, error.c_str());
      return nullptr;
    }
    // A bad_alloc here is caught below together with any exception from load.
    auto* vctx = new whisper_vad_context();
    vctx->vad = std::move(vad);
    vctx->n_threads = params.n_threads;
    const auto version = vctx->vad->version();
    logLine(GGML_LOG_LEVEL_INFO, "%s: loaded Silero VAD v%d.%d.%d from '%s'\n", __func__, version[0], version[1],
            version[2], path_model);
    return vctx;
  } catch (const std::exception& e) {
    logLine(GGML_LOG_LEVEL_ERROR, "%s: failed to load VAD model '%s': %s\n", __func__, path_model, e.what());
    return nullptr;
  }
}

bool whisper_vad_detect_speech_no_reset(whisper_vad_context* vctx, const float* samples, int n_samples) {
  try {
    // Converts a bad_alloc from growing probs into false; the LSTM state carries on from the
    // previous call, so audio can be fed in consecutive pieces.
    return detectSpeech(vctx, samples, n_samples, __func__);
  } catch (const std::bad_alloc&) {
    logLine(GGML_LOG_LEVEL_ERROR, "%s: out of memory\n", __func__);
    return false;
  }
}

bool whisper_vad_detect_speech(whisper_vad_context* vctx, const float* samples, int n_samples) {
  // With a null context there is nothing to reset; detectSpeech only logs the error and returns
  // false.
  if (vctx == nullptr) return detectSpeech(vctx, samples, n_samples, __func__);
  // Reset first, so each call scores its samples as a fresh clip.
  whisper_vad_reset_state(vctx);
  try {
    return detectSpeech(vctx, samples, n_samples, __func__);
  } catch (const std::bad_alloc&) {
    logLine(GGML_LOG_LEVEL_ERROR, "%s: out of memory\n", __func__);
    return false;
  }
}

void whisper_vad_reset_state(whisper_vad_context* vctx) {
  if (vctx != nullptr) vctx->vad->resetState();
}

int whisper_vad_n_probs(whisper_vad_context* vctx) {
  return vctx != nullptr ? static_cast<int>(vctx->probs.size()) : 0;
}

float* whisper_vad_probs(whisper_vad_context* vctx) {
  // Null when the last detection scored nothing; otherwise the pointer stays valid only until the
  // next detection or free.
  return vctx != nullptr && !vctx->probs.empty() ? vctx->probs.data() : nullptr;
}

// The network goes with the context through its unique_ptr; deleting null does nothing.
void whisper_vad_free(whisper_vad_context* vctx) { delete vctx; }

}  // extern "C"
