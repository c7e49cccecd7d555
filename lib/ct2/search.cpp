/*
 * Runs beam search over a decoder's logits with CTranslate2-style processing: applyCt2Processors
 * lowers or forbids ids based on the tokens generated so far. runCt2Search calls the step callback
 * once per step with each live hypothesis's parent index and last token, and reads back one row of
 * vocabSize logits per live hypothesis. It cuts each row to its best candidates, merges them,
 * continues the best beam of them, and moves those ending in eot to the finished list. Finished
 * hypotheses are scored by cumulative log-probability divided by length raised to the length
 * penalty, then sorted and trimmed.
 */
#include "ct2/search.h"

#include "compute/cpu_features.h"
#include "compute/simd.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velquarin::whisper {
namespace {

// Forbidden ids get the lowest finite value, not -inf, as CTranslate2 does.
constexpr float kForbidden = std::numeric_limits<float>::lowest();

// Decided once at start-up from the processor's features; every row then takes the same exp path.
const bool kVectorExp = compute::cpuFeatures().avx2 && compute::cpuFeatures().fma;

double sumExpScalar(const float* x, int32_t n, float maximum) {
  double sum = 0.0;
  // Each term is at most 1 because maximum is the row's largest value, so the sum cannot overflow.
  for (int32_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(x[i]) - maximum);
  return sum;
}

// The float terms e^(x - maximum) summed in double, eight lanes at a time.
__attribute__((target("avx2,fma"))) double sumExpAvx2(const float* x, int32_t n, float maximum) {
  const __m256 top = _mm256_set1_ps(maximum);
  __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = compute::exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), top));
    // Each half of the eight float results is widened to four doubles before adding, so the long
    // sum accumulates in double.
    low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
    high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(low, high));
  double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  // The last n mod 8 values use the scalar double formula.
  for (; i < n; ++i) sum += std::exp(static_cast<double>(x[i]) - maximum);
  return sum;
}

// log(sum(e^x)) over a row whose largest value is `maximum`.
float logSumExp(const float* x, int32_t n, float maximum) {
  const double sum = kVectorExp ? sumExpAvx2(x, n, maximum) : sumExpScalar(x, n, maximum);
  // When maximum is in the row, the sum is at least 1, so its log is finite and not negative.
  return maximum + static_cast<float>(std::log(sum));
}

void logSoftmaxInPlace(float* x, int32_t n) {
  // max_element is dereferenced, so n must be at least 1.
  const float logSum = logSumExp(x, n, *std::max_element(x, x + n));
  for (int32_t i = 0; i < n; ++i) x[i] -= logSum;
}

// The k largest values of a row, largest first; of equal values the lower id
// comes first. One pass: a value only enters once it beats the k-th so far.
void largest(const float* row, int32_t n, size_t k, std::vector<std::pair<float, int32_t>>& out) {
  out.clear();
  if (k == 0) return;
  for (int32_t id = 0; id < n; ++id) {
    const float v = row[id];
    // Once the list is full, a value equal to the k-th is skipped, which keeps the earlier id.
    if (out.size() == k && !(v > out.back().first)) continue;
    auto at = out.end();
    while (at != out.begin() && (at - 1)->first < v) --at;
    out.insert(at, {v, id});
    if (out.size() > k) out.pop_back();
  }
}

float normalised(double cumulative, size_t length, float lengthPenalty) {
  // An empty result has no length to divide by; its score is the sum itself.
  if (length == 0 || lengthPenalty == 0.0f) return static_cast<float>(cumulative);
  // Example: a cumulative -6 over 3 tokens with penalty 1 scores -2.
  return static_cast<float>(cumulative / std::pow(static_cast<double>(length), lengthPenalty));
}

// A hypothesis still being extended: its tokens without the start token or eot, and its summed
// log-probability.
struct Live {
  std::vector<int32_t> ids;
  double cumulative = 0.0;
};

// A possible extension: the index of its live hypothesis in this step, the next token and the new
// summed log-probability.
struct Candidate {
  int parent = 0;
  int32_t token = 0;
  double cumulative = 0.0;
};

}  // namespace

void applyCt2Processors(const Ct2SearchSettings& s, const std::vector<int32_t>& generated, float* logits,
                        int32_t vocabSize) {
  auto valid = [&](int32_t id) { return id >= 0 && id < vocabSize; };
  // A penalty above 1 lowers values of both signs: with 1.2, 2.4 becomes 2.0 and -2.4 becomes
  // -2.88. Duplicates are removed first, so a token seen twice is penalised only once.
  if (s.repetitionPenalty != 1.0f) {
    std::vector<int32_t> seen(generated);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (int32_t id : seen) {
      if (!valid(id)) continue;
      float& v = logits[id];
      v = v < 0.0f ? v * s.repetitionPenalty : v / s.repetitionPenalty;
    }
  }
  const size_t n = static_cast<size_t>(std::max(0, s.noRepeatNgramSize));
  // generated must hold at least n - 1 tokens for the tail to exist.
  if (n > 0 && generated.size() + 1 >= n) {
    // Any token that would repeat an n-gram already generated is forbidden.
    const size_t prefix = n - 1;
    const auto tail = generated.end() - static_cast<std::ptrdiff_t>(prefix);
    // Example with n = 3 and generated [a, b, c, a, b]: the tail [a, b] matches at start 0, so c
    // is forbidden. With n = 1 the tail is empty, and every generated token is forbidden.
    for (size_t start = 0; start + n <= generated.size(); ++start) {
      if (std::equal(tail, generated.end(), generated.begin() + static_cast<std::ptrdiff_t>(start))) {
        const int32_t banned = generated[start + prefix];
        if (valid(banned)) logits[banned] = kForbidden;
      }
    }
  }
  for (int32_t id : s.suppressEveryStep) {
    if (valid(id)) logits[id] = kForbidden;
  }
  // An empty history marks the first step.
  if (generated.empty()) {
    for (int32_t id : s.suppressFirstStep) {
      if (valid(id)) logits[id] = kForbidden;
    }
  }
}

void processCt2Logits(const Ct2SearchSettings& s, const std::vector<int32_t>& generated, float* logits,
                      int32_t vocabSize) {
  applyCt2Processors(s, generated, logits, vocabSize);
  // The whole row is normalised here, whereas the search normalises only the best ids' values.
  logSoftmaxInPlace(logits, vocabSize);
}

std::vector<Ct2Hypothesis> runCt2Search(const Ct2SearchSettings& s, int32_t vocabSize, int32_t startToken,
                                        const StepLogits& step) {
  const size_t beam = static_cast<size_t>(std::max(1, s.beamSize));
  // Example: beam 5 with patience 1.5 waits for lround(7.5) = 8 finished hypotheses; greedy search
  // waits for one.
  const size_t wanted = beam == 1 ? 1 : static_cast<size_t>(std::lround(static_cast<double>(beam) * s.patience));
  // One empty hypothesis, fed the start token, seeds the first step.
  std::vector<Live> live(1);
  std::vector<int> parents{0};
  std::vector<int32_t> tokens{startToken};
  std::vector<float> logits;
  std::vector<std::pair<float, int32_t>> rowBest;
  std::vector<Candidate> candidates;
  std::vector<Ct2Hypothesis> finished;
  std::vector<double> finishedCumulative;
  auto finish = [&](std::vector<int32_t> ids, double cumulative) {
    finished.push_back({std::move(ids), 0.0f});
    finishedCumulative.push_back(cumulative);
  };

  // A maxNewTokens of 0 or less runs no step and returns no hypotheses.
  for (int stepIndex = 0; stepIndex < s.maxNewTokens && !live.empty(); ++stepIndex) {
    const bool lastStep = stepIndex + 1 == s.maxNewTokens;
    // step must leave live.size() rows of vocabSize logits; row h belongs to live[h].
    step(parents, tokens, logits);

    // The best 2 * beam continuations over every hypothesis and token. A
    // row's log-probabilities are its logits less one log-sum, so its best
    // tokens are those of the logits: only they are normalised.
    const auto better = [](const Candidate& a, const Candidate& b) {
      if (a.cumulative != b.cumulative) return a.cumulative > b.cumulative;
      return a.parent != b.parent ? a.parent < b.parent : a.token < b.token;
    };
    // Taking 2 * beam per row leaves spare candidates to refill the beam when some end in eot.
    const size_t keep = std::min<size_t>(2 * beam, static_cast<size_t>(vocabSize));
    candidates.clear();
    for (size_t h = 0; h < live.size(); ++h) {
      float* row = logits.data() + h * static_cast<size_t>(vocabSize);
      applyCt2Processors(s, live[h].ids, row, vocabSize);
      largest(row, vocabSize, keep, rowBest);
      // Empty only when vocabSize is not positive.
      if (rowBest.empty()) continue;
      // rowBest's first value is the row's largest, which is the maximum logSumExp needs.
      const float logSum = logSumExp(row, vocabSize, rowBest.front().first);
      for (const auto& [value, id] : rowBest) {
        const float logProbability = value - logSum;
        candidates.push_back({static_cast<int>(h), id, live[h].cumulative + logProbability});
      }
    }
    const size_t best = std::min(keep, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(best), candidates.end(),
                      better);
    candidates.resize(best);

    auto extended = [&](const Candidate& c) {
      std::vector<int32_t> ids = live[static_cast<size_t>(c.parent)].ids;
      // eot ends the hypothesis but is not stored in its ids.
      if (c.token != s.eot) ids.push_back(c.token);
      return ids;
    };
    std::vector<Live> next;
    std::vector<int> nextParents;
    std::vector<int32_t> nextTokens;
    auto continueWith = [&](const Candidate& c) {
      next.push_back({extended(c), c.cumulative});
      nextParents.push_back(c.parent);
      nextTokens.push_back(c.token);
    };
    size_t refill = beam;
    bool bestFinished = false;
    for (size_t r = 0; r < std::min(beam, candidates.size()); ++r) {
      const Candidate& c = candidates[r];
      // On the last step every top candidate finishes, whether it is eot or not.
      if (c.token != s.eot && !lastStep) {
        continueWith(c);
        continue;
      }
      finish(extended(c), c.cumulative);
      if (r == 0) bestFinished = true;
      if (lastStep || beam == 1) continue;
      while (refill < candidates.size() && candidates[refill].token == s.eot) ++refill;
      continueWith(refill < candidates.size() ? candidates[refill++] : c);
    }
    // Greedy search stops as soon as its one candidate is eot.
    if (lastStep || (beam == 1 && bestFinished)) break;
    // With no length penalty the score is the raw sum, and search stops once the best candidate
    // has finished and enough results exist; otherwise it waits for the patience count.
    if (s.lengthPenalty == 0.0f ? bestFinished && finished.size() >= static_cast<size_t>(s.numHypotheses)
                                : finished.size() >= wanted) {
      break;
    }
    live = std::move(next);
    parents = std::move(nextParents);
    tokens = std::move(nextTokens);
  }

  for (size_t i = 0; i < finished.size(); ++i) {
    finished[i].score = normalised(finishedCumulative[i], finished[i].ids.size(), s.lengthPenalty);
  }
  // stable_sort keeps equal scores in the order they finished.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const Ct2Hypothesis& a, const Ct2Hypothesis& b) { return a.score > b.score; });
  // At least one result is kept, even when numHypotheses is below 1.
  if (finished.size() > static_cast<size_t>(std::max(1, s.numHypotheses))) {
    finished.resize(static_cast<size_t>(std::max(1, s.numHypotheses)));
  }
  return finished;
}

}  // namespace velquarin::whisper
