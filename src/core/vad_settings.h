// The user's speech-detection and phrasing settings, as the settings file
// holds them. The gates clamp them when they are configured; these records
// only carry the values.
#pragma once

#include <cstdint>

namespace velquarin::audio {

struct VadSettings {
  float speechThreshold = 0.5f;
  std::int32_t preRollMs = 240;
  std::int32_t silenceMs = 400;
  std::int32_t minSpeechMs = 64;
  std::int32_t maxSpanMs = 25000;
};

struct PhrasingSettings {
  bool perSpan = false;
  std::int32_t cutSilenceMs = 700;
  std::int32_t maxPhraseMs = 15000;
  std::int32_t maxSpans = 20;
  std::int32_t liveEndpointingMs = 400;
};

}  // namespace velquarin::audio
