/*
 * Turns one decoder step's raw logits into the constrained distribution used for sampling, and
 * derives token records and a repetition measure from it. processLogits copies and scales the
 * logits and sets forbidden ids to -inf in a fixed order: fixed specials, then the caller's
 * filter, then non-speech symbols, then the timestamp rules. It then runs logSoftmax and may force
 * a timestamp. The exponentials that logSoftmax leaves in out.probs are reused to fill probs, so
 * all three vectors of StepDistribution are written together. tokenData and argmaxToken read a
 * filled StepDistribution, and nonSpeechTokens supplies the ids that processLogits forbids under
 * suppressNst.
 */
#include "whisper/decoding_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>

namespace velquarin::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Log-softmax of the logits into logprobs; `expScratch` receives exp(l - max).
float logSoftmax(const std::vector<float>& logits, std::vector<float>& out, std::vector<float>& expScratch) {
  // Returns the plain sum of exp(l - max), not a log, so the caller can scale expScratch into
  // probabilities with one multiply. When every logit is -inf, logprobs are all -inf, expScratch
  // is all 0 and the return is -inf, which processLogits turns into an inverse of 0.
  float maximum = kNegInf;
  for (float v : logits) maximum = std::max(maximum, v);
  const size_t n = logits.size();
  out.resize(n);
  expScratch.resize(n);
  if (maximum == kNegInf) {
    std::fill(out.begin(), out.end(), kNegInf);
    std::fill(expScratch.begin(), expScratch.end(), 0.0f);
    return kNegInf;
  }
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const float e = std::exp(logits[i] - maximum);  // exp(-inf) is 0
    expScratch[i] = e;
    sum += e;
  }
  const float logSum = static_cast<float>(std::log(sum)) + maximum;
  // Ids that were -inf stay exactly -inf, which the == kNegInf tests further on rely on.
  for (size_t i = 0; i < n; ++i) out[i] = logits[i] == kNegInf ? kNegInf : logits[i] - logSum;
  return static_cast<float>(sum);
}

}  // namespace

std::vector<int32_t> nonSpeechTokens(const WhisperVocab& vocab) {
  // clang-format off
  static const char* const kSymbols[] = {
      "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_", "`", "{", "|",
      "}", "~", "\xe3\x80\x8c", "\xe3\x80\x8d", "\xe3\x80\x8e", "\xe3\x80\x8f", "<<", ">>", "<<<", ">>>", "--",
      "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "\xe2\x99\xaa\xe2\x99\xaa",
      "\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa", "\xe2\x99\xa9", "\xe2\x99\xaa", "\xe2\x99\xab", "\xe2\x99\xac",
      "\xe2\x99\xad", "\xe2\x99\xae", "\xe2\x99\xaf"};
  // clang-format on
  std::unordered_set<std::string> wanted{" -", " '"};
  for (const char* symbol : kSymbols) {
    wanted.insert(symbol);
    wanted.insert(std::string(" ") + symbol);
  }
  std::vector<int32_t> ids;
  // Only ordinary text ids below eot are scanned, each matched against the symbol set, bare or
  // with a leading space.
  for (int32_t id = 0; id < std::min(vocab.eot, vocab.size()); ++id) {
    if (wanted.count(vocab.tokens[static_cast<size_t>(id)]) != 0) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void processLogits(const WhisperVocab& vocab, const std::vector<int32_t>& nonSpeech, const LogitRules& rules,
                   const DecoderHistory& history, const float* rawLogits, const LogitsFilter& filter,
                   StepDistribution& out) {
  const int32_t n = vocab.size();
  const std::vector<whisper_token_data>& tokens = *history.tokens;
  std::vector<float>& logits = out.logits;
  logits.assign(rawLogits, rawLogits + n);
  // Temperature 0 leaves the logits unscaled; temperature 0.5 doubles every logit and so sharpens
  // the softmax.
  if (rules.temperature > 0.0f) {
    for (float& v : logits) v /= rules.temperature;
  }
  auto forbidRange = [&](int32_t begin, int32_t end) {
    for (int32_t id = std::max(begin, 0); id < std::min(end, n); ++id) logits[static_cast<size_t>(id)] = kNegInf;
  };
  auto forbid = [&](int32_t id) { forbidRange(id, id + 1); };

  if (rules.suppressBlank && tokens.empty()) {
    forbid(vocab.eot);
    if (auto it = vocab.ids.find(" "); it != vocab.ids.end()) forbid(it->second);
  }
  forbid(vocab.noTimestamps);
  if (rules.noTimestamps) forbidRange(vocab.beg, n);
  // Once maxTokens tokens exist, every id below eot is forbidden, so only eot or a timestamp can
  // follow.
  if (!rules.noTimestamps && !rules.singleSegment && rules.maxTokens > 0 &&
      static_cast<int>(tokens.size()) >= rules.maxTokens) {
    forbidRange(0, vocab.eot);
  }
  forbid(vocab.sot);
  forbid(vocab.nosp);
  if (!rules.tdrzEnable) forbid(vocab.solm);
  forbid(vocab.translate);
  forbid(vocab.transcribe);
  forbid(vocab.prev);
  // Forbids the 100 ids after sot; forbidRange clamps to [0, n), so a small vocabulary is not
  // overrun.
  forbidRange(vocab.sot + 1, vocab.sot + 1 + 100);

  // The filter runs after the fixed suppressions and before the non-speech and timestamp rules, so
  // it cannot reopen ids those later rules forbid.
  if (filter) filter(tokens.data(), static_cast<int>(tokens.size()), logits.data());

  if (rules.suppressNst) {
    for (int32_t id : nonSpeech) forbid(id);
  }

  if (!tokens.empty()) {
    const bool lastWasTimestamp = vocab.isTimestamp(tokens.back().id);
    // A missing penultimate (only one token) counts as a timestamp. A timestamp after text forbids
    // ids below eot, so a timestamp or eot follows. Two timestamps in a row, or a lone first one,
    // forbid timestamps, so text or eot follows.
    const bool penultimateWasTimestamp = tokens.size() < 2 || vocab.isTimestamp(tokens[tokens.size() - 2].id);
    if (lastWasTimestamp) {
      if (penultimateWasTimestamp) {
        forbidRange(vocab.beg, n);
      } else {
        forbidRange(0, vocab.eot);
      }
    }
  }
  if (tokens.empty() && rules.maxInitialTs > 0.0f) {
    // With nAudioCtx 1500 the precision is 0.02; maxInitialTs 1.0 gives tid0 = 50, so the first
    // token can be at most timestamp beg + 50.
    const float precision = 30.0f / static_cast<float>(rules.nAudioCtx);
    const int32_t tid0 = static_cast<int32_t>(std::lround(rules.maxInitialTs / precision));
    forbidRange(vocab.beg + tid0 + 1, n);
  }
  // Timestamps below beg + seekDelta / 2 are forbidden; for example, seekDelta 300 bars the first
  // 150.
  if (history.hasTs) forbidRange(vocab.beg, vocab.beg + history.seekDelta / 2);

  const float expSum = logSoftmax(logits, out.logprobs, out.probs);

  // The timestamp mass is summed by log-sum-exp over ids from beg and compared with the best
  // single id below beg. For example, three timestamps at logprob -2 give about -0.90. If the
  // timestamp mass is larger, every id below beg becomes -inf. logprobs are not recomputed
  // afterwards.
  if (vocab.beg < n) {
    float timestampMax = kNegInf;
    for (int32_t id = vocab.beg; id < n; ++id)
      timestampMax = std::max(timestampMax, out.logprobs[static_cast<size_t>(id)]);
    double timestampSum = 0.0;
    if (timestampMax != kNegInf) {
      for (int32_t id = vocab.beg; id < n; ++id) {
        timestampSum += std::exp(static_cast<double>(out.logprobs[static_cast<size_t>(id)] - timestampMax));
      }
    }
    const float timestampLogSum =
        timestampMax == kNegInf ? kNegInf : static_cast<float>(std::log(timestampSum)) + timestampMax;
    float textMax = kNegInf;
    for (int32_t id = 0; id < vocab.beg; ++id) textMax = std::max(textMax, out.logprobs[static_cast<size_t>(id)]);
    if (timestampLogSum > textMax) {
      for (int32_t id = 0; id < vocab.beg; ++id) {
        logits[static_cast<size_t>(id)] = kNegInf;
        out.logprobs[static_cast<size_t>(id)] = kNegInf;
      }
    }
  }

  // probs = exp(logprobs), from the exponentials already taken.
  const float inverse = expSum > 0.0f ? 1.0f / expSum : 0.0f;
  // Surviving ids get expScratch / expSum taken before forcing. After a forced timestamp, the
  // remaining probs therefore keep their shares of the full distribution and need not sum to 1.
  for (int32_t id = 0; id < n; ++id) {
    float& p = out.probs[static_cast<size_t>(id)];
    p = out.logprobs[static_cast<size_t>(id)] == kNegInf ? 0.0f : p * inverse;
  }
}

// Scans every timestamp id for the largest prob and the total; pt is that max over the total. For
// example, probs 0.2, 0.1, 0.1 give ptsum 0.4, tid the first and pt 0.5. A timestamp id overrides
// tid and pt with itself and its own p. With no timestamp ids, tid stays beg and pt is 0.
whisper_token_data tokenData(const WhisperVocab& vocab, const StepDistribution& dist, int32_t id) {
  whisper_token_data data{};
  data.id = id;
  data.p = dist.probs[static_cast<size_t>(id)];
  data.plog = dist.logprobs[static_cast<size_t>(id)];
  data.t0 = data.t1 = data.t_dtw = -1;
  data.vlen = 0.0f;
  double sum = 0.0;
  float best = -1.0f;
  data.tid = vocab.beg;
  for (int32_t t = vocab.beg; t < vocab.size(); ++t) {
    const float p = dist.probs[static_cast<size_t>(t)];
    sum += p;
    if (p > best) {
      best = p;
      data.tid = t;
    }
  }
  data.ptsum = static_cast<float>(sum);
  data.pt = static_cast<float>(std::max(best, 0.0f) / (sum + 1e-10));
  if (vocab.isTimestamp(id)) {
    data.tid = id;
    data.pt = data.p;
  }
  return data;
}

int32_t argmaxToken(const std::vector<float>& probs) {
  // An empty vector yields 0.
  int32_t best = 0;
  for (int32_t id = 1; id < static_cast<int32_t>(probs.size()); ++id) {
    if (probs[static_cast<size_t>(id)] > probs[static_cast<size_t>(best)]) best = id;
  }
  return best;
}

// Counts ids among the last (up to 32) of the first resultLen tokens. 32 copies of one id give 0,
// two ids 16 times each give ln 2 ≈ 0.69, and 32 distinct ids give ln 32 ≈ 3.47. An empty window
// leaves the map empty and returns 0.
double repetitionEntropy(const std::vector<whisper_token_data>& tokens, int resultLen) {
  const int count = std::min(resultLen, static_cast<int>(tokens.size()));
  const int start = std::max(0, count - 32);
  std::map<int32_t, int> frequency;
  for (int i = start; i < count; ++i) ++frequency[tokens[static_cast<size_t>(i)].id];
  const double total = count - start;
  double entropy = 0.0;
  for (const auto& [id, k] : frequency) {
    const double p = k / total;
    entropy -= p * std::log(p);
  }
  return entropy;
}

}  // namespace velquarin::whisper
