// Deepgram's streaming protocol: the listen URL with the stream's audio
// format, the control messages, and the reading of one streaming message.
#pragma once

#include <cstdint>
#include <string>

#include "core/engine_options.h"

namespace velquarin::stt {

inline constexpr const char* kDeepgramFinalize = R"({"type":"Finalize"})";
inline constexpr const char* kDeepgramKeepAlive = R"({"type":"KeepAlive"})";
inline constexpr const char* kDeepgramCloseStream = R"({"type":"CloseStream"})";

// "wss://" host "/v1/listen", the shared query, then the audio format, no
// interim results and the endpointing (a negative value becomes 0).
std::string deepgramLiveUrl(const EngineOptions& options, std::int32_t endpointingMs);

struct DeepgramLiveMessage {
  std::string type;
  std::string transcript;
  std::string language;
  bool isFinal = false;
  bool speechFinal = false;
  bool fromFinalize = false;
  double start = 0;     // seconds
  double duration = 0;  // seconds
};

// Not JSON throws "malformed response: ..."; a "channel" without a first
// alternative, or a member of the wrong type, throws the library's error; a
// start or duration out of range (see providerTimeMs), std::runtime_error.
DeepgramLiveMessage parseDeepgramLiveMessage(const std::string& text, const std::string& fallbackLanguage);

}  // namespace velquarin::stt
