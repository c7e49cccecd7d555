// The whisper.h calls the whisper.cpp engine makes, gathered in one table so
// that a test can stand in for the runtime (a decoder that fails mid-call, a
// GPU-capable loader) without touching the engine's logic.
#pragma once

#include "whisper/whisper.h"

namespace velquarin::stt {

struct WhisperRuntime {
  whisper_context* (*initFromFile)(const char* path, whisper_context_params params);
  void (*free)(whisper_context* context);
  int (*audioContext)(whisper_context* context);
  int (*full)(whisper_context* context, whisper_full_params params, const float* samples, int count);
  int (*segmentCount)(whisper_context* context);
  const char* (*segmentText)(whisper_context* context, int segment);
  int64_t (*segmentT0)(whisper_context* context, int segment);
  int64_t (*segmentT1)(whisper_context* context, int segment);
  int (*tokenCount)(whisper_context* context, int segment);
  whisper_token_data (*tokenData)(whisper_context* context, int segment, int token);
};

// The project's own runtime. It computes on the processor only, so a load
// that asks for the GPU fails (and says why in the log) instead of quietly
// running on the processor while claiming the GPU.
WhisperRuntime localWhisperRuntime();

}  // namespace velquarin::stt
