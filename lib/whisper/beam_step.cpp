/*
 * Advances beam-search decoders by one token. rankCandidates collects each live decoder's top
 * beamSize next tokens, each scored by the decoder's cumulative log probability. distinctSequences
 * then drops any candidate whose full token sequence repeats an earlier one. beamStep hands the
 * survivors to the live decoders in order, cycling when there are fewer survivors than decoders.
 * Parents are copied before any decoder is overwritten, and key/value cache slots pass from parent
 * to first child, with copies made through the caller's callback for the other children.
 */
#include "whisper/beam_step.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace velquarin::whisper {
namespace {

// One continuation: the index of the decoder it extends, the chosen token and the sequence's new
// total log probability.
struct BeamCandidate {
  int parent = 0;
  whisper_token_data token{};
  double sumLogprobs = 0.0;
};

// The beamSize likeliest next tokens of every live decoder, best first.
std::vector<BeamCandidate> rankCandidates(const std::vector<DecoderState>& decoders, int nActive, int beamSize,
                                          bool firstStep, const WhisperVocab& vocab) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  std::vector<BeamCandidate> candidates;
  for (int j = 0; j < nActive; ++j) {
    const DecoderState& decoder = decoders[static_cast<size_t>(j)];
    if (!decoder.live()) continue;
    // Only decoder 0 is expanded on the first step; the others would yield the same candidates
    // again.
    if (firstStep && j > 0) break;
    const std::vector<float>& logprobs = decoder.dist.logprobs;
    std::vector<int32_t> order(logprobs.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t k = std::min<size_t>(static_cast<size_t>(beamSize), order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](int32_t a, int32_t b) {
                        const float la = logprobs[static_cast<size_t>(a)];
                        const float lb = logprobs[static_cast<size_t>(b)];
                        // Equal log probabilities go to the lower token id, keeping the ranking
                        // deterministic.
                        return la != lb ? la > lb : a < b;
                      });
    for (size_t c = 0; c < k; ++c) {
      const float lp = logprobs[static_cast<size_t>(order[c])];
      // Sorted best first, so the first -inf means every remaining token is forbidden for this
      // decoder.
      if (lp == kNegInf) break;
      candidates.push_back({j, tokenData(vocab, decoder.dist, order[c]), decoder.sumLogprobs + lp});
    }
  }
  // The sort is stable, so equal totals stay in decoder order and then in token rank.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const BeamCandidate& a, const BeamCandidate& b) { return a.sumLogprobs > b.sumLogprobs; });
  return candidates;
}

// The candidates in order, without a second copy of the same sequence.
std::vector<const BeamCandidate*> distinctSequences(const std::vector<BeamCandidate>& candidates,
                                                    const std::vector<DecoderState>& decoders) {
  // Two candidates are the same sequence when their new token and every parent token id match;
  // probabilities and timestamps are ignored.
  auto sameSequence = [&](const BeamCandidate& a, const BeamCandidate& b) {
    if (a.token.id != b.token.id) return false;
    const auto& ta = decoders[static_cast<size_t>(a.parent)].tokens;
    const auto& tb = decoders[static_cast<size_t>(b.parent)].tokens;
    return std::equal(ta.begin(), ta.end(), tb.begin(), tb.end(),
                      [](const whisper_token_data& x, const whisper_token_data& y) { return x.id == y.id; });
  };
  std::vector<const BeamCandidate*> chosen;
  // Each candidate is compared with every one already kept, so the first, best-scoring copy of a
  // sequence wins.
  for (const BeamCandidate& candidate : candidates) {
    const bool duplicate = std::any_of(chosen.begin(), chosen.end(),
                                       [&](const BeamCandidate* taken) { return sameSequence(*taken, candidate); });
    if (!duplicate) chosen.push_back(&candidate);
  }
  return chosen;
}

}  // namespace

void beamStep(std::vector<DecoderState>& decoders, int nActive, int beamSize, bool firstStep, const WhisperVocab& vocab,
              int slots, const std::function<void(int from, int to)>& copyCache) {
  const std::vector<BeamCandidate> candidates = rankCandidates(decoders, nActive, beamSize, firstStep, vocab);
  const std::vector<const BeamCandidate*> chosen = distinctSequences(candidates, decoders);
  std::vector<int> live;
  for (int j = 0; j < nActive; ++j) {
    if (decoders[static_cast<size_t>(j)].live()) live.push_back(j);
  }
  // With no finite continuation anywhere, every live decoder is marked failed and nothing else
  // changes.
  if (chosen.empty()) {
    for (int j : live) decoders[static_cast<size_t>(j)].failed = true;
    return;
  }
  // New states from copies of the parents. First every parent's slot goes to
  // its first child, then the other children take the slots left free.
  std::vector<DecoderState> parents;
  parents.reserve(live.size());
  // Copies, because decoders are overwritten below while later children still read their parent's
  // tokens and slot.
  for (int j : live) parents.push_back(decoders[static_cast<size_t>(j)]);
  // Slots are marked only as this step's children claim them, so slots of completed or failed
  // decoders count as free.
  std::vector<bool> slotTaken(static_cast<size_t>(slots), false);
  std::vector<int> slotOf(live.size(), -1);
  std::vector<size_t> parentOf(live.size());
  for (size_t c = 0; c < live.size(); ++c) {
    // Child c takes the candidate at c modulo the chosen count: with 3 live decoders and 2
    // distinct candidates, the decoders get candidates 0, 1 and 0.
    const BeamCandidate& candidate = *chosen[c % chosen.size()];
    // A candidate's parent is always a live decoder's index, so this search finds it.
    parentOf[c] = static_cast<size_t>(std::find(live.begin(), live.end(), candidate.parent) - live.begin());
    const int slot = parents[parentOf[c]].cache;
    // The first child of a parent keeps the parent's slot without any copy; that parent's later
    // children are left to the next loop.
    if (!slotTaken[static_cast<size_t>(slot)]) {
      slotTaken[static_cast<size_t>(slot)] = true;
      slotOf[c] = slot;
    }
  }
  for (size_t c = 0; c < live.size(); ++c) {
    if (slotOf[c] >= 0) continue;
    // Each child that could not inherit takes the lowest free slot and a copy of its parent's
    // cache, so there must be enough slots for them.
    const int freeSlot = static_cast<int>(std::find(slotTaken.begin(), slotTaken.end(), false) - slotTaken.begin());
    slotTaken[static_cast<size_t>(freeSlot)] = true;
    slotOf[c] = freeSlot;
    copyCache(parents[parentOf[c]].cache, freeSlot);
  }
  for (size_t c = 0; c < live.size(); ++c) {
    const BeamCandidate& candidate = *chosen[c % chosen.size()];
    DecoderState& decoder = decoders[static_cast<size_t>(live[c])];
    const DecoderState& parent = parents[parentOf[c]];
    // Only the tokens, the total, the seek delta, the timestamp flag, the result length and the
    // slot come from the parent; the decoder's other fields keep their values.
    decoder.tokens = parent.tokens;
    decoder.tokens.push_back(candidate.token);
    decoder.sumLogprobs = candidate.sumLogprobs;
    decoder.seekDelta = parent.seekDelta;
    decoder.hasTs = parent.hasTs;
    decoder.resultLen = parent.resultLen;
    decoder.cache = slotOf[c];
  }
}

}  // namespace velquarin::whisper
