// One step of the deterministic beam search over a set of decoders: the
// beam_size likeliest continuations of every live sequence, best first, each
// distinct sequence once; the decoders become those continuations. Each
// decoder owns a key/value cache slot; a slot passes to the first child of
// its parent and the other children get free slots with a copy of it, so a
// beam that finished early or left no child gives its slot back.
#pragma once

#include "whisper/decoding_rules.h"
#include "whisper/whisper.h"
#include "whisper/whisper_vocab.h"

#include <functional>
#include <random>
#include <vector>

namespace velquarin::whisper {

// One decoder of a window: its tokens and where it stands.
struct DecoderState {
  std::vector<whisper_token_data> tokens;
  double sumLogprobs = 0.0;
  double avgLogprobs = 0.0;
  double score = 0.0;
  int resultLen = 0;
  int seekDelta = 3000;
  bool hasTs = false;
  bool failed = false;
  bool completed = false;
  int cache = 0;  // key/value cache slot
  StepDistribution dist;
  std::mt19937 random;

  bool live() const { return !completed && !failed; }
};

// Advances the live decoders among the first `nActive` by one token each.
// On the first step only decoder 0 is expanded (all hold the same prompt).
// `copyCache(from, to)` copies slot `from` into slot `to`; `slots` is how many
// there are. Live decoders fail when no continuation is possible.
void beamStep(std::vector<DecoderState>& decoders, int nActive, int beamSize, bool firstStep, const WhisperVocab& vocab,
              int slots, const std::function<void(int from, int to)>& copyCache);

}  // namespace velquarin::whisper
