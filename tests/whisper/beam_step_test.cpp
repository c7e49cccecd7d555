// The beam step on crafted distributions over a small vocabulary: which
// continuations it keeps, and how the key/value cache slots move with them,
// above all when some beams have finished or left no child.
#include "whisper/beam_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velquarin::whisper {
namespace {

constexpr int32_t kVocab = 51865;  // the smallest multilingual size; ids below 50257 are text

const WhisperVocab& vocab() {
  static const WhisperVocab v = WhisperVocab::build(std::vector<std::string>(50257, "t"), kVocab);
  return v;
}

// A distribution with the given log-probabilities; every other id forbidden.
StepDistribution distribution(const std::map<int32_t, float>& logprobs) {
  StepDistribution dist;
  dist.logits.assign(kVocab, -std::numeric_limits<float>::infinity());
  dist.logprobs = dist.logits;
  dist.probs.assign(kVocab, 0.0f);
  for (const auto& [id, lp] : logprobs) {
    dist.logits[static_cast<size_t>(id)] = dist.logprobs[static_cast<size_t>(id)] = lp;
    dist.probs[static_cast<size_t>(id)] = std::exp(lp);
  }
  return dist;
}

DecoderState decoder(std::vector<int32_t> tokens, double sum, int slot, const std::map<int32_t, float>& next) {
  DecoderState d;
  for (int32_t id : tokens) d.tokens.push_back({id, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  d.sumLogprobs = sum;
  d.cache = slot;
  d.dist = distribution(next);
  return d;
}

std::vector<int32_t> ids(const DecoderState& d) {
  std::vector<int32_t> out;
  for (const auto& t : d.tokens) out.push_back(t.id);
  return out;
}

// Cache slots stood in for by the token sequences they hold (the sequence
// before the newest token, as a real cache holds after the step).
struct Slots {
  std::vector<std::vector<int32_t>> held;
  int copies = 0;
  std::function<void(int, int)> copier() {
    return [this](int from, int to) {
      held[static_cast<size_t>(to)] = held[static_cast<size_t>(from)];
      ++copies;
    };
  }
};

// Every live decoder's slot is its own and holds its sequence but the newest token.
void expectSlotsFollowTheBeams(const std::vector<DecoderState>& decoders, const Slots& slots) {
  std::set<int> used;
  for (const DecoderState& d : decoders) {
    if (!d.live()) continue;
    EXPECT_TRUE(used.insert(d.cache).second) << "slot " << d.cache << " shared";
    std::vector<int32_t> prefix = ids(d);
    prefix.pop_back();
    EXPECT_EQ(slots.held[static_cast<size_t>(d.cache)], prefix) << "slot " << d.cache;
  }
}

TEST(BeamStep, TheFirstStepExpandsOnlyTheFirstDecoderIntoDistinctBeams) {
  std::vector<DecoderState> decoders;
  for (int j = 0; j < 3; ++j)
    decoders.push_back(decoder({}, 0.0, j, {{10, -0.5f}, {11, -1.0f}, {12, -2.0f}, {13, -3.0f}}));
  decoders[1].dist = distribution({{99, 0.0f}});  // would win, but the copies are not expanded
  Slots slots{{{}, {}, {}}};
  beamStep(decoders, 3, 3, true, vocab(), 3, slots.copier());
  EXPECT_EQ(ids(decoders[0]), (std::vector<int32_t>{10}));
  EXPECT_EQ(ids(decoders[1]), (std::vector<int32_t>{11}));
  EXPECT_EQ(ids(decoders[2]), (std::vector<int32_t>{12}));
  EXPECT_DOUBLE_EQ(decoders[2].sumLogprobs, -2.0);
  expectSlotsFollowTheBeams(decoders, slots);
}

// Beam 1 has finished and beam 0 is beaten: both children of beam 2 go on.
// The first keeps slot 2; the second takes a free slot with a copy of it;
// the finished beam keeps its tokens.
TEST(BeamStep, SlotsPassToChildrenWhenBeamsFinishEarlyOrLeaveNoChild) {
  std::vector<DecoderState> decoders = {
      decoder({1, 2}, -5.0, 0, {{20, -0.1f}}),
      decoder({1, 3}, -0.5, 1, {}),
      decoder({1, 4}, -1.0, 2, {{30, -0.1f}, {31, -0.2f}, {32, -9.0f}}),
  };
  decoders[1].completed = true;
  Slots slots{{{1, 2}, {1, 3}, {1, 4}}};
  beamStep(decoders, 3, 3, false, vocab(), 3, slots.copier());
  EXPECT_EQ(ids(decoders[0]), (std::vector<int32_t>{1, 4, 30}));
  EXPECT_EQ(ids(decoders[1]), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(ids(decoders[2]), (std::vector<int32_t>{1, 4, 31}));
  EXPECT_EQ(decoders[0].cache, 2);  // the first child keeps its parent's slot
  EXPECT_EQ(slots.copies, 1);
  EXPECT_NE(decoders[2].cache, 2);
  expectSlotsFollowTheBeams(decoders, slots);
}

// Over several steps in which beams finish one by one and parents swap.
TEST(BeamStep, ManyStepsKeepEveryLiveBeamOnASlotWithItsOwnHistory) {
  std::vector<DecoderState> decoders;
  for (int j = 0; j < 5; ++j) decoders.push_back(decoder({}, 0.0, j, {}));
  Slots slots{std::vector<std::vector<int32_t>>(8)};
  for (int step = 0; step < 6; ++step) {
    for (size_t j = 0; j < decoders.size(); ++j) {
      DecoderState& d = decoders[j];
      if (!d.live()) continue;
      // Branching that changes with the history, so beams swap parents.
      const int32_t base = 100 * (step + 1);
      const float tilt = static_cast<float>((d.tokens.empty() ? 0 : d.tokens.back().id) % 7) * 0.05f;
      d.dist = distribution({{base, -0.3f - tilt}, {base + 1, -0.4f + tilt}, {base + 2, -1.0f}, {base + 3, -1.5f}});
    }
    beamStep(decoders, 5, 5, step == 0, vocab(), 8, slots.copier());
    expectSlotsFollowTheBeams(decoders, slots);
    // The decode of this step writes each live beam's newest token into its slot.
    for (DecoderState& d : decoders) {
      if (d.live()) slots.held[static_cast<size_t>(d.cache)] = ids(d);
    }
    if (step >= 2) decoders[static_cast<size_t>(step - 2)].completed = true;
  }
}

TEST(BeamStep, DuplicateSequencesAreKeptOnceAndNoContinuationFailsTheBeams) {
  std::vector<DecoderState> decoders = {
      decoder({7}, -1.0, 0, {{8, -0.1f}, {9, -3.0f}}),
      decoder({7}, -1.0, 1, {{8, -0.1f}, {9, -3.0f}}),  // the same sequence again
  };
  Slots slots{{{}, {}}};
  beamStep(decoders, 2, 2, false, vocab(), 2, slots.copier());
  EXPECT_EQ(ids(decoders[0]), (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(ids(decoders[1]), (std::vector<int32_t>{7, 9}));

  std::vector<DecoderState> stuck = {decoder({7}, -1.0, 0, {}), decoder({8}, -1.0, 1, {})};
  beamStep(stuck, 2, 2, false, vocab(), 2, slots.copier());
  EXPECT_TRUE(stuck[0].failed && stuck[1].failed);
}

}  // namespace
}  // namespace velquarin::whisper
