// Speechmatics' real-time protocol: the start and end messages and the
// reading of one real-time message. The URL and the rule for when live can
// be used are shared with the batch engine.
#pragma once

#include <cstdint>
#include <string>

#include "core/engine_options.h"
#include "stt/speechmatics_protocol.h"

namespace velquarin::stt {

std::string speechmaticsStartRecognition(const EngineOptions& options, std::int32_t endpointingMs);
std::string speechmaticsEndOfStream(std::uint64_t lastSeqNo);

struct SpeechmaticsMessage {
  std::string message;
  std::string transcript;  // without leading and trailing blanks and line feeds
  std::string reason;      // "Error": its "reason", else its "type"
  bool isFinal = false;    // "AddTranscript"
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
};

// A text that is not a JSON object gives the empty record; a member of the
// wrong type throws the library's error, a time out of range (see
// providerTimeMs) std::runtime_error.
SpeechmaticsMessage parseSpeechmaticsLiveMessage(const std::string& text);

}  // namespace velquarin::stt
