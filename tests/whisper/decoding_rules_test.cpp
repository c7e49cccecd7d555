// The per-step decoding rules on crafted logits, with the real multilingual
// vocabulary (from the tensorless tiny model file).
#include "whisper/decoding_rules.h"
#include "whisper/whisper_model.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velquarin::whisper {
namespace {

class DecodingRules : public ::testing::Test {
 protected:
  // Loads the header-only tiny model so each test gets the real multilingual vocabulary and its
  // non-speech list. A fatal assertion here makes gtest skip the test body. hasWeights being false
  // shows that no tensors were read.
  void SetUp() override {
    VELQUARIN_TEST_DATA_FILE(path, "header-ggml-tiny.bin");
    std::string error;
    model_ = loadWhisperModel(path, error);
    ASSERT_NE(model_, nullptr) << error;
    ASSERT_FALSE(model_->hasWeights);
  }

  const WhisperVocab& vocab() const { return model_->vocab; }

  // Builds a history entry with only the id set; the empty braces zero every other field.
  whisper_token_data token(int32_t id) const {
    whisper_token_data d{};
    d.id = id;
    return d;
  }

  // Runs the rules with this history on flat logits: every text id 0, every
  // timestamp -30 (so that no timestamp is forced).
  StepDistribution run(const LogitRules& rules, std::vector<whisper_token_data> tokens, bool hasTs = false,
                       int seekDelta = 3000, const std::vector<float>* raw = nullptr) {
    // The history is kept in the fixture and passed to processLogits by address, in the context
    // struct together with hasTs and seekDelta.
    history_ = std::move(tokens);
    std::vector<float> flat(static_cast<size_t>(vocab().size()), 0.0f);
    // Ids from beg to the end of the vocabulary are timestamps, so beg + 50 is the 1.0 s
    // timestamp. At -30 each, their combined mass stays far below a text logit of 0.
    for (int32_t id = vocab().beg; id < vocab().size(); ++id) flat[static_cast<size_t>(id)] = -30.0f;
    StepDistribution out;
    processLogits(vocab(), model_->nonSpeechTokens, rules, {&history_, hasTs, seekDelta},
                  raw ? raw->data() : flat.data(), nullptr, out);
    return out;
  }

  std::unique_ptr<WhisperModel> model_;
  std::vector<whisper_token_data> history_;
};

// An empty history stands for the first step. There the end token and the lone space are blocked
// as blank output, while control and language tokens are blocked at every step. Id 2425 is
// ordinary text and stays open both times. Blocked means a probability of exactly 0 and a logprob
// of minus infinity.
TEST_F(DecodingRules, SpecialTokensAreAlwaysSuppressedAndBlankOnlyAtTheStart) {
  const WhisperVocab& v = vocab();
  EXPECT_EQ(v.eot, 50257);
  EXPECT_EQ(v.sot, 50258);
  EXPECT_EQ(v.beg, 50364);
  LogitRules rules;
  const auto first = run(rules, {});
  const auto later = run(rules, {token(2425)});
  const int32_t space = v.ids.at(" ");
  struct Case {
    int32_t id;
    bool forbiddenFirst;
    bool forbiddenLater;
  } cases[] = {
      {v.eot, true, false},
      {space, true, false},
      {v.noTimestamps, true, true},
      {v.sot, true, true},
      {v.nosp, true, true},
      {v.solm, true, true},
      {v.translate, true, true},
      {v.transcribe, true, true},
      {v.prev, true, true},
      {v.languageToken(0), true, true},
      {v.languageToken(98), true, true},
      {2425, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first.probs[static_cast<size_t>(c.id)] == 0.0f, c.forbiddenFirst) << "id " << c.id;
    EXPECT_EQ(later.probs[static_cast<size_t>(c.id)] == 0.0f, c.forbiddenLater) << "id " << c.id;
    if (c.forbiddenFirst) {
      EXPECT_EQ(first.logprobs[static_cast<size_t>(c.id)], -std::numeric_limits<float>::infinity());
    }
  }
  // With suppressBlank off, the end token gets a nonzero probability even at the first step.
  rules.suppressBlank = false;
  EXPECT_GT(run(rules, {}).probs[static_cast<size_t>(v.eot)], 0.0f);
}

TEST_F(DecodingRules, NonSpeechSymbolsAreSuppressedOnlyWhenAsked) {
  const WhisperVocab& v = vocab();
  LogitRules rules;
  rules.suppressNst = true;
  const auto on = run(rules, {token(2425)});
  rules.suppressNst = false;
  const auto off = run(rules, {token(2425)});
  // With suppressNst on, each of these vocabulary entries gets zero probability, and with it off
  // each gets a positive one. The entries in the next loop stay open even with suppressNst on.
  for (const char* symbol : {"(", " (", "[", " -", " '", "\xe2\x99\xaa", " <<", "~"}) {
    const auto it = v.ids.find(symbol);
    ASSERT_NE(it, v.ids.end()) << symbol;
    EXPECT_EQ(on.probs[static_cast<size_t>(it->second)], 0.0f) << symbol;
    EXPECT_GT(off.probs[static_cast<size_t>(it->second)], 0.0f) << symbol;
  }
  for (const char* word : {" Hello", ",", ".", "'", "-", "?"}) {
    EXPECT_GT(on.probs[static_cast<size_t>(v.ids.at(word))], 0.0f) << word;
  }
}

TEST_F(DecodingRules, TimestampsComeInPairsAndNeverGoBack) {
  const WhisperVocab& v = vocab();
  const int32_t text = 2425;
  auto textAllowed = [&](const StepDistribution& d) { return d.probs[static_cast<size_t>(text)] > 0.0f; };
  auto timestampAllowed = [&](const StepDistribution& d, int k) {
    return d.probs[static_cast<size_t>(v.beg + k)] > 0.0f;
  };
  LogitRules rules;
  rules.maxInitialTs = 0.0f;
  // A timestamp after text opens a pair: only a timestamp or the end may follow.
  auto afterText = run(rules, {token(v.beg), token(text), token(v.beg + 40)}, true, 80);
  EXPECT_FALSE(textAllowed(afterText));
  EXPECT_GT(afterText.probs[static_cast<size_t>(v.eot)], 0.0f);
  EXPECT_TRUE(timestampAllowed(afterText, 40));
  EXPECT_FALSE(timestampAllowed(afterText, 39));  // never earlier than the last one
  // A closed pair, or the opening timestamp alone: text must follow.
  for (const auto& tokens :
       {std::vector<whisper_token_data>{token(v.beg)},
        std::vector<whisper_token_data>{token(v.beg), token(text), token(v.beg + 40), token(v.beg + 40)}}) {
    auto d = run(rules, tokens, true, 80);
    EXPECT_TRUE(textAllowed(d));
    for (int k : {0, 40, 41, 1500}) EXPECT_FALSE(timestampAllowed(d, k)) << k;
  }
  // With no_timestamps nothing of the kind is possible.
  rules.noTimestamps = true;
  // With noTimestamps set, every sampled timestamp id is blocked even after text.
  auto none = run(rules, {token(text)});
  for (int k : {0, 1, 750, 1500}) EXPECT_FALSE(timestampAllowed(none, k));
}

TEST_F(DecodingRules, TheFirstTimestampIsAtMostMaxInitialTs) {
  const WhisperVocab& v = vocab();
  LogitRules rules;  // max_initial_ts 1.0 s = 50 steps of 20 ms
  auto d = run(rules, {});
  // With an empty history the cap applies to the very first token: beg + 50 (1.0 s) is open, beg +
  // 51 is not.
  EXPECT_GT(d.probs[static_cast<size_t>(v.beg + 50)], 0.0f);
  EXPECT_EQ(d.probs[static_cast<size_t>(v.beg + 51)], 0.0f);
}

// Worked numbers: 51 timestamps at logit 0 sum to 51, against e^2 ≈ 7.39 for the best text token.
// Since log 51 ≈ 3.93 exceeds 2, text is zeroed. With text at 5, e^5 ≈ 148 beats 51, so nothing is
// forced and text keeps about 148 / 199 ≈ 0.74.
TEST_F(DecodingRules, TimestampMassAboveTheBestTextTokenForcesATimestamp) {
  const WhisperVocab& v = vocab();
  LogitRules rules;
  std::vector<float> raw(static_cast<size_t>(v.size()), -30.0f);
  raw[2425] = 2.0f;                                                          // best text token
  for (int k = 0; k <= 50; ++k) raw[static_cast<size_t>(v.beg + k)] = 0.0f;  // 51 timestamps, each less likely
  auto forced = run(rules, {}, false, 3000, &raw);
  EXPECT_EQ(forced.probs[2425], 0.0f);
  EXPECT_GT(forced.probs[static_cast<size_t>(v.beg)], 0.0f);
  raw[2425] = 5.0f;  // now text wins: nothing is forced
  auto free = run(rules, {}, false, 3000, &raw);
  EXPECT_GT(free.probs[2425], 0.5f);
  // The two outputs agree: exp of a token's logprob equals its probability.
  EXPECT_NEAR(std::exp(free.logprobs[2425]), free.probs[2425], 1e-6);
}

// Logits 2 and 0 give a probability ratio of e^2 at the default temperature. Temperature 2 halves
// the logits, so the ratio becomes e^1 and the top token's share drops. The remaining logits at
// -100 add almost nothing.
TEST_F(DecodingRules, TemperatureFlattensAndTokenDataReportsTheTimestampShare) {
  const WhisperVocab& v = vocab();
  std::vector<float> raw(static_cast<size_t>(v.size()), -100.0f);
  raw[2425] = 2.0f;
  raw[1002] = 0.0f;
  raw[static_cast<size_t>(v.beg + 3)] = 1.0f;
  LogitRules rules;
  rules.maxInitialTs = 0.0f;
  auto cold = run(rules, {token(300)}, false, 3000, &raw);
  rules.temperature = 2.0f;
  auto hot = run(rules, {token(300)}, false, 3000, &raw);
  EXPECT_LT(hot.probs[2425], cold.probs[2425]);
  EXPECT_NEAR(cold.probs[2425] / cold.probs[1002], std::exp(2.0), 1e-3);
  EXPECT_NEAR(hot.probs[2425] / hot.probs[1002], std::exp(1.0), 1e-3);

  // tid is the timestamp holding nearly all timestamp mass, beg + 3. For a text id, pt comes out
  // near 1 and t0 stays -1. For a timestamp id, pt equals the token's own p.
  const whisper_token_data d = tokenData(v, cold, 2425);
  EXPECT_EQ(d.id, 2425);
  EXPECT_FLOAT_EQ(d.p, cold.probs[2425]);
  EXPECT_FLOAT_EQ(d.plog, cold.logprobs[2425]);
  EXPECT_EQ(d.tid, v.beg + 3);
  EXPECT_NEAR(d.ptsum, cold.probs[static_cast<size_t>(v.beg + 3)], 1e-4);
  EXPECT_NEAR(d.pt, 1.0f, 1e-3);
  EXPECT_EQ(d.t0, -1);
  const whisper_token_data ts = tokenData(v, cold, v.beg + 3);
  EXPECT_EQ(ts.tid, v.beg + 3);
  EXPECT_FLOAT_EQ(ts.pt, ts.p);
}

TEST(DecodingHelpers, ArgmaxPrefersTheLowestIdAndEntropyMeasuresRepetition) {
  // The 0.4 tie between ids 1 and 2 resolves to the lower id.
  EXPECT_EQ(argmaxToken({0.1f, 0.4f, 0.4f, 0.1f}), 1);
  auto tokens = [](std::initializer_list<int32_t> ids) {
    std::vector<whisper_token_data> out;
    for (int32_t id : ids) {
      whisper_token_data d{};
      d.id = id;
      out.push_back(d);
    }
    return out;
  };
  // Four equal ids give entropy 0, and four distinct ids give the natural log of 4, about 1.386.
  EXPECT_NEAR(repetitionEntropy(tokens({5, 5, 5, 5}), 4), 0.0, 1e-12);
  EXPECT_NEAR(repetitionEntropy(tokens({1, 2, 3, 4}), 4), std::log(4.0), 1e-12);
  // Only the last 32 kept tokens count.
  std::vector<whisper_token_data> many = tokens({});
  // The first 8 entries are ids 0 to 7 and the last 32 are all 99. Only those last 32 count, so
  // the entropy is 0.
  for (int i = 0; i < 40; ++i) many.push_back(tokens({i < 8 ? i : 99})[0]);
  EXPECT_NEAR(repetitionEntropy(many, 40), 0.0, 1e-12);
}

}  // namespace
}  // namespace velquarin::whisper
