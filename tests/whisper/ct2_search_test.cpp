// The CTranslate2 face's search on logits fed straight in: the log-softmax
// stays a distribution over the whole range a row can hold, and the search,
// which normalises only the tokens it keeps, chooses and scores exactly as the
// plain rule does (every row fully normalised, every hypothesis x token
// candidate ranked) for greedy and beam search with each stopping rule.
#include "ct2/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velquarin::whisper {
namespace {

// Every logit row in these tests holds kVocab ids; kEot is passed as the settings' end-of-text id
// and is the token the plain search treats as finishing a hypothesis.
constexpr int32_t kVocab = 51865;
constexpr int32_t kEot = 50257;

// Default settings with no history, compared with a log-softmax computed here in double precision,
// for rows shifted far above or below zero, very spread out, or holding forbidden ids.
TEST(Ct2Search, LogSoftmaxIsADistributionOverTheWholeRange) {
  std::mt19937 random(3);
  struct Case {
    const char* what;
    float spread;   // logits drawn from N(0, spread)
    float offset;   // added to all
    int forbidden;  // ids set to the lowest float
  };
  const Case cases[] = {{"typical", 3.0f, 0.0f, 0},
                        {"far below zero", 2.0f, -300.0f, 0},
                        {"far above zero", 2.0f, 300.0f, 0},
                        {"wide: most terms underflow", 60.0f, 0.0f, 0},
                        {"with forbidden ids", 3.0f, 0.0f, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::normal_distribution<float> normal(0.0f, c.spread);
    std::vector<float> row(kVocab);
    for (float& v : row) v = normal(random) + c.offset;
    // Every seventh id from 0 up to 34993 is forbidden, all inside the row.
    for (int i = 0; i < c.forbidden; ++i) row[static_cast<size_t>(i * 7)] = std::numeric_limits<float>::lowest();
    std::vector<float> expected(row.size());
    // Subtracting the row's maximum before exp keeps the +300 and -300 offsets from overflowing or
    // underflowing the sum.
    const double top = *std::max_element(row.begin(), row.end());
    double sum = 0.0;
    for (float v : row) sum += std::exp(static_cast<double>(v) - top);
    for (size_t i = 0; i < row.size(); ++i) expected[i] = static_cast<float>(row[i] - (top + std::log(sum)));

    processCt2Logits(Ct2SearchSettings{}, {}, row.data(), kVocab);
    double total = 0.0;
    for (size_t i = 0; i < row.size(); ++i) {
      total += std::exp(static_cast<double>(row[i]));
      // Forbidden ids sit near the lowest float, where an exact value means nothing; they are
      // skipped here, and their exp adds zero to the total.
      if (expected[i] > -1e30f) {
        ASSERT_NEAR(row[i], expected[i], 1e-4 + 1e-6 * std::fabs(expected[i])) << i;
      }
    }
    // Each log-probability is a float difference near the logits: their own
    // rounding (about |offset| * 2^-24) is what the sum may miss by.
    EXPECT_NEAR(total, 1.0, 2e-6 + std::fabs(c.offset) * 1.2e-7);
  }
}

// The rule as written: each row fully normalised, all rows x tokens ranked.
std::vector<Ct2Hypothesis> plainSearch(const Ct2SearchSettings& s, const StepLogits& step) {
  const size_t beam = static_cast<size_t>(s.beamSize);
  // How many finished hypotheses a nonzero length penalty waits for; for example beam 5 with
  // patience 2 gives 10, while greedy always needs one.
  const size_t wanted = beam == 1 ? 1 : static_cast<size_t>(std::lround(beam * static_cast<double>(s.patience)));
  struct Hypothesis {
    std::vector<int32_t> ids;
    double cumulative = 0.0;
  };
  struct Candidate {
    int parent;
    int32_t token;
    double cumulative;
  };
  // The search starts from one empty hypothesis whose fed token is 50363, the same start token
  // runCt2Search is given.
  std::vector<Hypothesis> live(1);
  std::vector<int> parents{0};
  std::vector<int32_t> tokens{50363};
  std::vector<std::pair<Ct2Hypothesis, double>> finished;
  std::vector<float> logits;
  for (int index = 0; index < s.maxNewTokens; ++index) {
    const bool last = index + 1 == s.maxNewTokens;
    // step fills logits with one kVocab row per entry of tokens, in the order of live.
    step(parents, tokens, logits);
    std::vector<Candidate> all;
    for (size_t h = 0; h < live.size(); ++h) {
      float* row = logits.data() + h * kVocab;
      processCt2Logits(s, live[h].ids, row, kVocab);
      for (int32_t id = 0; id < kVocab; ++id) all.push_back({static_cast<int>(h), id, live[h].cumulative + row[id]});
    }
    // stable_sort keeps tied candidates in hypothesis-then-id order, so both searches must break
    // ties the same way.
    std::stable_sort(all.begin(), all.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cumulative > b.cumulative; });
    // Only the best 2 * beam are kept: the top beam are walked, and the rest serve as refills for
    // those that finish.
    all.resize(2 * beam);
    auto grown = [&](const Candidate& c) {
      Hypothesis next = live[static_cast<size_t>(c.parent)];
      // End-of-text is never stored, so a finished hypothesis's length counts only its text ids.
      if (c.token != kEot) next.ids.push_back(c.token);
      next.cumulative = c.cumulative;
      return next;
    };
    std::vector<Hypothesis> next;
    parents.clear();
    tokens.clear();
    size_t refill = beam;
    bool bestDone = false;
    // A finishing candidate among the top beam is recorded and, outside greedy and the last step,
    // replaced by the next candidate past the top beam that is not end-of-text.
    for (size_t r = 0; r < beam; ++r) {
      const Candidate& c = all[r];
      Candidate continued = c;
      if (c.token == kEot || last) {
        finished.push_back({{grown(c).ids, 0.0f}, c.cumulative});
        // bestDone marks that the highest-ranked candidate of this step finished.
        bestDone = bestDone || r == 0;
        if (last || beam == 1) continue;
        while (refill < all.size() && all[refill].token == kEot) ++refill;
        if (refill < all.size()) continued = all[refill++];
      }
      next.push_back(grown(continued));
      parents.push_back(continued.parent);
      tokens.push_back(continued.token);
    }
    // Greedy stops as soon as its single candidate finishes; every search stops at the token
    // limit.
    if (last || (beam == 1 && bestDone)) break;
    // With no length penalty the scores are raw sums that only fall, so once the best has finished
    // and numHypotheses are done the search ends; otherwise it waits for `wanted` finished
    // hypotheses.
    if (s.lengthPenalty == 0.0f ? bestDone && finished.size() >= static_cast<size_t>(s.numHypotheses)
                                : finished.size() >= wanted) {
      break;
    }
    live = std::move(next);
  }
  std::vector<Ct2Hypothesis> out;
  for (auto& [hypothesis, cumulative] : finished) {
    const size_t n = hypothesis.ids.size();
    // Example: a cumulative of -6 over 3 ids with penalty 1 scores -2; no ids or penalty 0 keep
    // the raw sum.
    hypothesis.score = n == 0 || s.lengthPenalty == 0.0f
                           ? static_cast<float>(cumulative)
                           : static_cast<float>(cumulative / std::pow(static_cast<double>(n), s.lengthPenalty));
    out.push_back(hypothesis);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  // Results are ranked by score, ties keeping the order in which they finished, and cut to
  // numHypotheses.
  out.resize(std::min(out.size(), static_cast<size_t>(s.numHypotheses)));
  return out;
}

TEST(Ct2Search, KeepingOnlyTheBestTokensChoosesAndScoresAsTheFullRanking) {
  struct Case {
    const char* what;
    int beam;
    float patience;
    float lengthPenalty;
    float repetitionPenalty;
    int noRepeat;
    int hypotheses;
    // Cases that set 6 here end at the token limit before end-of-text grows likely.
    int maxNew = 40;
  };
  const Case cases[] = {
      {"greedy", 1, 1.0f, 1.0f, 1.0f, 0, 1},
      {"greedy cut at the limit", 1, 1.0f, 1.0f, 1.0f, 0, 1, 6},
      {"beam 5", 5, 1.0f, 1.0f, 1.0f, 0, 1},
      {"beam 5 cut at the limit", 5, 1.0f, 1.0f, 1.0f, 0, 5, 6},
      {"beam 5, patience 2, three results", 5, 2.0f, 1.0f, 1.0f, 0, 3},
      {"beam 3, no length penalty: early exit", 3, 1.0f, 0.0f, 1.0f, 0, 2},
      {"beam 4 with repetition penalty and no-repeat bigrams", 4, 1.0f, 1.0f, 1.3f, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ct2SearchSettings s;
    s.beamSize = c.beam;
    s.patience = c.patience;
    s.lengthPenalty = c.lengthPenalty;
    s.repetitionPenalty = c.repetitionPenalty;
    s.noRepeatNgramSize = c.noRepeat;
    s.numHypotheses = c.hypotheses;
    s.maxNewTokens = c.maxNew;
    s.eot = kEot;
    s.suppressEveryStep = {50358, 50359, 50360};
    // 220 and 50360 are among the favoured ids below, so both suppression lists change which
    // tokens win.
    s.suppressFirstStep = {220, kEot};
    // Logits depend on the step, the parent's last token and the row: a few
    // favoured text ids (so repeats and ties happen) and an end of text that
    // grows likely after a dozen steps.
    auto logitsFor = [](uint32_t seed, int step, int32_t last, std::vector<float>& row) {
      // The row depends only on seed, step and parent's last token, so both searches see identical
      // logits whenever they ask for the same step and token.
      std::mt19937 random(seed * 7919u + static_cast<uint32_t>(step) * 104729u + static_cast<uint32_t>(last));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      for (float& v : row) v = normal(random);
      for (int32_t id : {11, 12, 13, 220, 50360}) row[static_cast<size_t>(id)] += 4.0f + normal(random);
      // The end-of-text mean is -2 at step 0, 0 at step 5 and 2.8 at step 12.
      row[kEot] = -2.0f + 0.4f * static_cast<float>(step) + normal(random);
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
      int stepIndex = 0;
      // counter counts the calls, so comparing stepIndex with plainSteps checks that both searches
      // stop after the same number of steps.
      auto make = [&](int& counter) -> StepLogits {
        return [&, seed](const std::vector<int>&, const std::vector<int32_t>& tokens, std::vector<float>& logits) {
          logits.resize(tokens.size() * kVocab);
          for (size_t r = 0; r < tokens.size(); ++r) {
            std::vector<float> row(kVocab);
            logitsFor(seed, counter, tokens[r], row);
            std::copy(row.begin(), row.end(), logits.begin() + static_cast<std::ptrdiff_t>(r * kVocab));
          }
          ++counter;
        };
      };
      int plainSteps = 0;
      const auto expected = plainSearch(s, make(plainSteps));
      const auto actual = runCt2Search(s, kVocab, 50363, make(stepIndex));
      EXPECT_EQ(stepIndex, plainSteps);
      ASSERT_EQ(actual.size(), expected.size());
      for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].ids, expected[i].ids) << "hypothesis " << i << ", seed " << seed;
        // Scores may differ only by float rounding, since the tested search normalises only the
        // tokens it keeps.
        EXPECT_NEAR(actual[i].score, expected[i].score, 1e-4f) << "hypothesis " << i << ", seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace velquarin::whisper
