// The transcription loop of whisper_full over a loaded model: mel, language
// detection, 30 s windows, the temperature fallback, greedy and beam decoding,
// ranking and segments. The C API in recognition_api.cpp is a thin face on it.
#pragma once

#include "whisper/decoding_rules.h"
#include "whisper/log_mel.h"
#include "whisper/whisper.h"
#include "whisper/whisper_model.h"
#include "whisper/whisper_network.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace velquarin::whisper {

struct Segment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::string text;
  float noSpeechProb = 0.0f;
  std::vector<whisper_token_data> tokens;
};

struct Recognizer {
  std::unique_ptr<WhisperModel> model;
  std::unique_ptr<WhisperNetwork> network;
  std::unique_ptr<compute::ThreadPool> pool;
  LogMel mel;
  EncoderOutput encoded;
  std::vector<KvCache> caches;
  std::vector<Segment> segments;
  std::vector<int32_t> pastTokens;  // rolling context of earlier windows
  std::mt19937 firstDecoderRandom{0};
  int langId = -1;
  std::vector<int32_t> lastPrompt;  // the decoder prompt of the last window tried
  // Counters for benchmarks: time in the encoder and decoder steps run.
  double encodeMs = 0.0;
  double promptMs = 0.0;
  double decodeMs = 0.0;
  int decodeSteps = 0;
};

int runFull(whisper_context* ctx, Recognizer& recognizer, const whisper_full_params& params, const float* samples,
            int nSamples);

}  // namespace velquarin::whisper

struct whisper_context {
  velquarin::whisper::Recognizer recognizer;
};
