/*
 * Builds the function table the whisper.cpp engine calls, mapping each entry straight to whisper.h
 * except loading, which goes through a wrapper that refuses GPU loads.
 */
#include "stt/whisper_runtime.h"

#include "core/log.h"

namespace velquarin::stt {
namespace {

// A GPU request returns null before the file is read. The engine treats that as a failed load, and
// in mode 0 it retries with use_gpu false.
whisper_context* initOnProcessor(const char* path, whisper_context_params params) {
  if (params.use_gpu) {
    core::logWarn("whisperCppStt", "GPU load refused: the speech runtime computes on the processor only");
    return nullptr;
  }
  return whisper_init_from_file_with_params(path, params);
}

}  // namespace

WhisperRuntime localWhisperRuntime() {
  return WhisperRuntime{
      initOnProcessor,
      whisper_free,
      whisper_model_n_audio_ctx,
      whisper_full,
      whisper_full_n_segments,
      whisper_full_get_segment_text,
      whisper_full_get_segment_t0,
      whisper_full_get_segment_t1,
      whisper_full_n_tokens,
      whisper_full_get_token_data,
  };
}

}  // namespace velquarin::stt
