/*
 * Merges spans into phrases. A span either starts a phrase or is appended after zeros standing for
 * its lead silence. When its lead reaches cutSilenceMs, it instead closes the pending phrase and
 * starts the next one. The pending phrase waits in pending_ between pushes, and configure drops
 * it.
 */
#include "audio/phrase_grouper.h"

#include <algorithm>
#include <utility>

namespace velquarin::audio {

PhrasingSettings clampPhrasingSettings(PhrasingSettings s) {
  s.cutSilenceMs = std::max(s.cutSilenceMs, 1);
  s.maxPhraseMs = std::max(s.maxPhraseMs, 1000);
  s.maxSpans = std::max(s.maxSpans, 1);
  s.liveEndpointingMs = std::max(s.liveEndpointingMs, 0);
  return s;
}

PhraseGrouper::PhraseGrouper() { configure(PhrasingSettings{}); }

void PhraseGrouper::configure(const PhrasingSettings& settings) {
  settings_ = clampPhrasingSettings(settings);
  // At 16000 samples a second, a maxPhraseMs of 1000 gives 16000 samples.
  maxPhraseSamples_ =
      static_cast<std::size_t>(static_cast<std::int64_t>(settings_.maxPhraseMs) * core::kSampleRate / 1000);
  reset();
}

void PhraseGrouper::reset() { pending_ = Phrase{}; }

std::optional<Phrase> PhraseGrouper::flush() {
  if (!hasPending()) return std::nullopt;
  Phrase out = std::move(pending_);
  reset();
  return out;
}

std::optional<Phrase> PhraseGrouper::push(Span span) {
  // In perSpan mode every span becomes its own phrase, and nothing is left pending.
  if (settings_.perSpan) return Phrase{std::move(span.samples), 1, span.leadSilenceMs};
  if (!hasPending()) {
    pending_ = Phrase{std::move(span.samples), 1, span.leadSilenceMs};
    return std::nullopt;
  }
  if (span.leadSilenceMs >= settings_.cutSilenceMs) {
    Phrase out = std::move(pending_);
    pending_ = Phrase{std::move(span.samples), 1, span.leadSilenceMs};
    return out;
  }
  // Here 0 <= lead < cutSilenceMs, so the zero run is below 2^31 * 16 samples.
  const auto gapSamples =
      static_cast<std::size_t>(std::max<std::int64_t>(0, span.leadSilenceMs) * core::kSampleRate / 1000);
  pending_.samples.insert(pending_.samples.end(), gapSamples, 0.0f);
  pending_.samples.insert(pending_.samples.end(), span.samples.begin(), span.samples.end());
  ++pending_.spans;
  // Limits are checked after appending, so a phrase can exceed maxPhraseSamples by its last span.
  if (pending_.spans >= settings_.maxSpans || pending_.samples.size() >= maxPhraseSamples_) return flush();
  return std::nullopt;
}

}  // namespace velquarin::audio
