/*
 * Runs a beam or greedy search over a caller-supplied step function. At each step,
 * processCt2Logits applies the repetition penalty, no-repeat n-gram bans and suppressions to each
 * hypothesis's logits and turns them into log probabilities. The search keeps the best 2 * beam
 * continuations, extends the top beam of them, and moves those ending in end-of-text into the
 * finished list, refilling their places from the spares. Finished hypotheses are scored with the
 * length penalty, sorted and trimmed to numHypotheses.
 */
#include "whisper/ct2_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velquarin::whisper {
namespace {

// Forbidden ids get the lowest finite value, not -inf, as CTranslate2 does.
constexpr float kForbidden = std::numeric_limits<float>::lowest();

// Subtracting the maximum keeps exp in range; the sum is accumulated in double over all n logits.
void logSoftmaxInPlace(float* x, int32_t n) {
  const float maximum = *std::max_element(x, x + n);
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(x[i]) - maximum);
  const float logSum = maximum + static_cast<float>(std::log(sum));
  for (int32_t i = 0; i < n; ++i) x[i] -= logSum;
}

// For example, cumulative -6 at length 4 with penalty 1 gives -1.5; penalty 0 leaves -6.
float normalised(double cumulative, size_t length, float lengthPenalty) {
  // An empty result has no length to divide by; its score is the sum itself.
  if (length == 0 || lengthPenalty == 0.0f) return static_cast<float>(cumulative);
  return static_cast<float>(cumulative / std::pow(static_cast<double>(length), lengthPenalty));
}

// A hypothesis still being extended: its tokens, without end-of-text, and its summed log
// probability.
struct Live {
  std::vector<int32_t> ids;
  double cumulative = 0.0;
};

struct Candidate {
  int parent = 0;
  int32_t token = 0;
  double cumulative = 0.0;
};

}  // namespace

void processCt2Logits(const Ct2SearchSettings& s, const std::vector<int32_t>& generated, float* logits,
                      int32_t vocabSize) {
  auto valid = [&](int32_t id) { return id >= 0 && id < vocabSize; };
  // Each distinct generated id is penalised once however often it occurs; with penalty 2, a logit
  // of 4 becomes 2 and -4 becomes -8, both lower.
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
  // For n = 3 and generated 5 7 9 5 7, the tail 5 7 matches at position 0, which was followed by
  // 9, so 9 is banned; with n = 1 the empty tail matches everywhere and every generated token is
  // banned.
  if (n > 0 && generated.size() + 1 >= n) {
    // Any token that would repeat an n-gram already generated is forbidden.
    const size_t prefix = n - 1;
    const auto tail = generated.end() - static_cast<std::ptrdiff_t>(prefix);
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
  // An empty history means this is the hypothesis's first step.
  if (generated.empty()) {
    for (int32_t id : s.suppressFirstStep) {
      if (valid(id)) logits[id] = kForbidden;
    }
  }
  logSoftmaxInPlace(logits, vocabSize);
}

std::vector<Ct2Hypothesis> runCt2Search(const Ct2SearchSettings& s, int32_t vocabSize, int32_t startToken,
                                        const StepLogits& step) {
  const size_t beam = static_cast<size_t>(std::max(1, s.beamSize));
  // patience scales how many finished hypotheses end the search: beam 4 with patience 1.5 gives 6.
  const size_t wanted = beam == 1 ? 1 : static_cast<size_t>(std::lround(static_cast<double>(beam) * s.patience));
  std::vector<Live> live(1);
  std::vector<int> parents{0};
  std::vector<int32_t> tokens{startToken};
  std::vector<float> logits;
  std::vector<Ct2Hypothesis> finished;
  std::vector<double> finishedCumulative;
  auto finish = [&](std::vector<int32_t> ids, double cumulative) {
    finished.push_back({std::move(ids), 0.0f});
    finishedCumulative.push_back(cumulative);
  };

  for (int stepIndex = 0; stepIndex < s.maxNewTokens && !live.empty(); ++stepIndex) {
    const bool lastStep = stepIndex + 1 == s.maxNewTokens;
    // step receives, for each row, the previous hypothesis it extends and the token to feed, and
    // must fill logits with one vocabSize row per live hypothesis in that order.
    step(parents, tokens, logits);
    for (size_t h = 0; h < live.size(); ++h) {
      processCt2Logits(s, live[h].ids, logits.data() + h * static_cast<size_t>(vocabSize), vocabSize);
    }

    // The best 2 * beam continuations over every hypothesis and token: each
    // row's best through a small heap (its front the worst kept), then merged.
    const auto better = [](const Candidate& a, const Candidate& b) {
      if (a.cumulative != b.cumulative) return a.cumulative > b.cumulative;
      return a.parent != b.parent ? a.parent < b.parent : a.token < b.token;
    };
    // Keeping 2 * beam leaves enough spares to refill every beam place that end-of-text empties.
    const size_t keep = std::min<size_t>(2 * beam, static_cast<size_t>(vocabSize));
    std::vector<Candidate> candidates;
    candidates.reserve(live.size() * keep);
    for (size_t h = 0; h < live.size(); ++h) {
      const float* row = logits.data() + h * static_cast<size_t>(vocabSize);
      const auto rowBegin = candidates.end() - candidates.begin();
      for (int32_t id = 0; id < vocabSize; ++id) {
        const Candidate c{static_cast<int>(h), id, live[h].cumulative + row[id]};
        const auto heapBegin = candidates.begin() + rowBegin;
        // Each row's kept set is a heap ordered by better, so its front is the worst kept
        // candidate, and any better one replaces it.
        if (candidates.size() - static_cast<size_t>(rowBegin) < keep) {
          candidates.push_back(c);
          std::push_heap(candidates.begin() + rowBegin, candidates.end(), better);
        } else if (better(c, *heapBegin)) {
          std::pop_heap(heapBegin, candidates.end(), better);
          candidates.back() = c;
          std::push_heap(candidates.begin() + rowBegin, candidates.end(), better);
        }
      }
    }
    const size_t best = std::min(keep, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(best), candidates.end(),
                      better);
    // The rows are merged by one partial sort of all kept candidates, with the same tie order of
    // parent then token.
    candidates.resize(best);

    auto extended = [&](const Candidate& c) {
      std::vector<int32_t> ids = live[static_cast<size_t>(c.parent)].ids;
      // End-of-text is never stored in ids.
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
      // On the last step every candidate finishes, whether it is end-of-text or not.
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
    // Greedy search ends once its single hypothesis finishes.
    if (lastStep || (beam == 1 && bestFinished)) break;
    // With no length penalty, the search stops once the best candidate has finished and enough
    // hypotheses exist; otherwise it stops once wanted hypotheses have finished, even with beams
    // still live.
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
  // Stable, so equal scores keep the order in which they finished.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const Ct2Hypothesis& a, const Ct2Hypothesis& b) { return a.score > b.score; });
  if (finished.size() > static_cast<size_t>(std::max(1, s.numHypotheses))) {
    finished.resize(static_cast<size_t>(std::max(1, s.numHypotheses)));
  }
  return finished;
}

}  // namespace velquarin::whisper
