// OpenAI's realtime transcription protocol: the URL, the session
// configuration, the messages that carry a closed span's audio, and the
// reading of one realtime event.
#pragma once

#include <string>
#include <vector>

#include "core/engine_options.h"

namespace velquarin::stt {

// The realtime API takes PCM16 at this rate.
inline constexpr int kOpenAiRealtimeRate = 24000;
// Audio bytes per append message: half a second.
inline constexpr std::size_t kOpenAiAppendBytes = 24000;

inline constexpr const char* kOpenAiDeltaEvent = "conversation.item.input_audio_transcription.delta";
inline constexpr const char* kOpenAiCompletedEvent = "conversation.item.input_audio_transcription.completed";

std::string openAiRealtimeUrl();
std::string openAiSessionUpdate(const EngineOptions& options);
// A span's 16 kHz samples as the append messages (24 kHz PCM16 in slices of
// kOpenAiAppendBytes, base64) followed by one commit.
std::vector<std::string> openAiSpanMessages(const std::vector<float>& samples16k);

struct OpenAiLiveEvent {
  std::string type;
  std::string delta;
  std::string transcript;
  std::string language;
  std::string errorMessage;
};

// Not JSON throws "malformed response: ..."; members of the wrong type throw
// the library's error.
OpenAiLiveEvent parseOpenAiLiveEvent(const std::string& text);

}  // namespace velquarin::stt
