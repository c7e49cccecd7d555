// Batch speech detection, second stage: joins spans into phrases, with the
// silence between them as zero samples, so that fewer and longer requests
// reach the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/span_gate.h"
#include "core/vad_settings.h"

namespace velquarin::audio {

// cutSilenceMs >= 1, maxPhraseMs >= 1000, maxSpans >= 1, liveEndpointingMs >= 0.
PhrasingSettings clampPhrasingSettings(PhrasingSettings settings);

struct Phrase {
  std::vector<float> samples;
  int spans = 0;
  std::int64_t leadSilenceMs = 0;  // that of its first span
};

class PhraseGrouper {
 public:
  PhraseGrouper();

  // Stores the clamped settings and drops any pending phrase.
  void configure(const PhrasingSettings& settings);
  // A phrase when this span closed one (by its lead, the span count or the length).
  std::optional<Phrase> push(Span span);
  // The pending phrase, if any; nothing is pending afterwards.
  std::optional<Phrase> flush();
  bool hasPending() const { return pending_.spans > 0; }
  void reset();

  const PhrasingSettings& settings() const { return settings_; }
  std::size_t maxPhraseSamples() const { return maxPhraseSamples_; }

 private:
  PhrasingSettings settings_;
  std::size_t maxPhraseSamples_ = 0;
  Phrase pending_;
};

}  // namespace velquarin::audio
