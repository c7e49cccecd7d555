// The per-step decoding rules of whisper_full on one decoder's logits:
// temperature, suppression of special, blank and non-speech tokens, timestamp
// pairing and ordering, and forcing a timestamp when timestamps together are
// more likely than any text token. Pure functions of the logits and the
// decoder's tokens, so each rule can be tested on crafted logits.
#pragma once

#include "whisper/whisper.h"
#include "whisper/whisper_vocab.h"

#include <functional>
#include <vector>

namespace velquarin::whisper {

struct LogitRules {
  float temperature = 0.0f;
  bool noTimestamps = false;
  bool singleSegment = false;
  bool suppressBlank = true;
  bool suppressNst = false;
  bool tdrzEnable = false;
  int maxTokens = 0;
  float maxInitialTs = 1.0f;
  int nAudioCtx = 1500;  // the model's, which sets the timestamp precision
};

// What the rules need to know about the decoder so far.
struct DecoderHistory {
  const std::vector<whisper_token_data>* tokens = nullptr;  // sampled this window
  bool hasTs = false;
  int seekDelta = 0;
};

using LogitsFilter = std::function<void(const whisper_token_data* tokens, int nTokens, float* logits)>;

// The processed distribution of one step; forbidden ids hold -inf and p 0.
struct StepDistribution {
  std::vector<float> logits;
  std::vector<float> logprobs;
  std::vector<float> probs;
};

// Ids of the vocabulary entries that are bare symbols or music signs, which
// suppress_nst forbids.
std::vector<int32_t> nonSpeechTokens(const WhisperVocab& vocab);

void processLogits(const WhisperVocab& vocab, const std::vector<int32_t>& nonSpeech, const LogitRules& rules,
                   const DecoderHistory& history, const float* rawLogits, const LogitsFilter& filter,
                   StepDistribution& out);

// The token record for `id` drawn from `dist`: p, plog, and the most probable
// timestamp with its share of the timestamp mass.
whisper_token_data tokenData(const WhisperVocab& vocab, const StepDistribution& dist, int32_t id);

// Lowest id among the most probable.
int32_t argmaxToken(const std::vector<float>& probs);

// Entropy (natural log) of the token-id frequencies of the last 32 tokens.
double repetitionEntropy(const std::vector<whisper_token_data>& tokens, int resultLen);

}  // namespace velquarin::whisper
