// A Whisper model read from a ggml model file: hparams, mel filters,
// vocabulary and weights. Every matrix stays in the file's type (f32, f16 or
// quantised blocks) in the bytes the model owns: the decoder's vector kernels
// read them as they are, and the encoder widens a few rows at a time for BLAS.
#pragma once

#include "whisper/model_file.h"
#include "compute/vector_kernels.h"
#include "whisper/whisper_vocab.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velquarin::whisper {

struct WhisperHparams {
  int32_t nVocab = 0, nAudioCtx = 0, nAudioState = 0, nAudioHead = 0, nAudioLayer = 0;
  int32_t nTextCtx = 0, nTextState = 0, nTextHead = 0, nTextLayer = 0, nMels = 0, ftype = 0;
};

struct EncoderLayer {
  std::vector<float> attnLnWeight, attnLnBias, queryBias, valueBias, outBias;
  compute::WeightMatrix query, key, value, out;
  std::vector<float> mlpLnWeight, mlpLnBias, fc1Bias, fc2Bias;
  compute::WeightMatrix fc1, fc2;
};

struct DecoderLayer {
  std::vector<float> attnLnWeight, attnLnBias, queryBias, valueBias, outBias;
  compute::WeightMatrix query, key, value, out;
  std::vector<float> crossLnWeight, crossLnBias, crossQueryBias, crossValueBias, crossOutBias;
  compute::WeightMatrix crossQuery, crossOut;
  compute::WeightMatrix crossKey, crossValue;  // used once per window, matrix-matrix
  std::vector<float> mlpLnWeight, mlpLnBias, fc1Bias, fc2Bias;
  compute::WeightMatrix fc1, fc2;
};

struct WhisperModel {
  WhisperHparams hparams;
  std::vector<float> filters;  // nMels x 201
  WhisperVocab vocab;
  std::vector<int32_t> nonSpeechTokens;
  bool hasWeights = false;  // false for a file that ends after the vocabulary

  compute::WeightMatrix conv1, conv2;  // out x (in * 3)
  std::vector<float> conv1Bias, conv2Bias;
  std::vector<float> encoderPosition;  // nAudioCtx x S
  std::vector<EncoderLayer> encoder;
  std::vector<float> encoderLnWeight, encoderLnBias;

  std::vector<float> decoderPosition;    // nTextCtx x S
  compute::WeightMatrix tokenEmbedding;  // nVocab x S
  std::vector<DecoderLayer> decoder;
  std::vector<float> decoderLnWeight, decoderLnBias;

  // GELU form per stack: ggml files mean the tanh approximation, CTranslate2
  // conversions the exact erf form.
  bool encoderExactGelu = false;
  bool decoderExactGelu = false;

  std::unique_ptr<ModelFile> file;  // owns the bytes the WeightMatrix views read (a copy, not the file)
};

// The fewest decoder positions a model may have: whisper_full's longest fixed
// prompt (start of transcript, language, task, no timestamps) and one token.
inline constexpr int32_t kMinTextCtx = 5;

// Null, with a reason in `error`, when the file is missing, damaged,
// truncated, inconsistent or of a type the runtime cannot read.
std::unique_ptr<WhisperModel> loadWhisperModel(const std::filesystem::path& path, std::string& error);

// "tiny", "base", "small", "medium", "large" or "unknown", from the layer count.
const char* modelTypeName(const WhisperHparams& hparams);

}  // namespace velquarin::whisper
