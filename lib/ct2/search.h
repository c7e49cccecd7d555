// The search that the CTranslate2 face runs for each Whisper generation:
// the per-step logit processors (repetition penalty, no-repeat n-grams, the
// suppressed ids, the first-step ids), then greedy or beam search with the
// score cum_logprob / length^length_penalty. It sees the network only through
// StepLogits, so each rule can be tested on crafted logits.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace velquarin::whisper {

struct Ct2SearchSettings {
  int beamSize = 5;
  float patience = 1.0f;
  float lengthPenalty = 1.0f;
  float repetitionPenalty = 1.0f;
  int noRepeatNgramSize = 0;
  int maxNewTokens = 224;
  int numHypotheses = 1;
  int32_t eot = 0;
  std::vector<int32_t> suppressEveryStep;  // ids forbidden at every step
  std::vector<int32_t> suppressFirstStep;  // ids forbidden at the first generated step
};

// Logits for the next token of each hypothesis: hypothesis i extends the
// previous step's hypothesis parents[i] with tokens[i]; `logits` receives one
// row of vocabulary-size values per hypothesis. The first call has one parent,
// 0, and the prompt's start token.
using StepLogits = std::function<void(const std::vector<int>& parents, const std::vector<int32_t>& tokens,
                                      std::vector<float>& logits)>;

struct Ct2Hypothesis {
  std::vector<int32_t> ids;  // generated, the final end-of-text excluded
  float score = 0.0f;        // cumulative log-probability / ids^length_penalty
};

// Best first, at most numHypotheses. `startToken` is the prompt's last token.
std::vector<Ct2Hypothesis> runCt2Search(const Ct2SearchSettings& settings, int32_t vocabSize, int32_t startToken,
                                        const StepLogits& step);

// One step's processors on a row of logits, in place: the penalties and the
// forbidden ids. `generated` are the hypothesis's tokens so far (the prompt
// excluded).
void applyCt2Processors(const Ct2SearchSettings& settings, const std::vector<int32_t>& generated, float* logits,
                        int32_t vocabSize);

// The processors, then the log-softmax over the whole row: the row's
// log-probabilities, on which the search chooses and scores.
void processCt2Logits(const Ct2SearchSettings& settings, const std::vector<int32_t>& generated, float* logits,
                      int32_t vocabSize);

}  // namespace velquarin::whisper
