// One transcript event of a live speech provider.
//
// It lives in core, beside EngineOptions, because the engines that make it
// (stt) and the merger that reads it (audio) sit side by side and include
// neither each other.
#pragma once

#include <cstdint>
#include <string>

namespace velquarin::stt {

struct LiveResult {
  std::string text;           // UTF-8, may be empty
  bool final = false;         // final for its stretch of audio; interim events may be revised
  bool speechFinal = false;   // the provider judged that the speaker has finished
  bool fromFinalize = false;  // answers the engine's finalize request at the end of a span
  std::string language;       // reported code, else the configured one (empty for auto-detect)
  std::int64_t startMs = 0;   // stretch covered, as the provider counts; 0 when not given
  std::int64_t endMs = 0;
  // Which connection of the engine's session carried it, counted from 1.
  // Provider times start again at 0 on every connection.
  std::uint64_t connection = 0;
};

}  // namespace velquarin::stt
