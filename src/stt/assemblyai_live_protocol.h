// AssemblyAI's v3 streaming protocol: the URL that carries the whole
// configuration, the control messages, and the reading of "Turn" messages.
#pragma once

#include <cstdint>
#include <string>

#include "core/engine_options.h"

namespace velquarin::stt {

inline constexpr const char* kAssemblyAiForceEndpoint = R"({"type":"ForceEndpoint"})";
inline constexpr const char* kAssemblyAiKeepAlive = R"({"type":"KeepAlive"})";
inline constexpr const char* kAssemblyAiTerminate = R"({"type":"Terminate"})";

std::string assemblyAiLiveUrl(const EngineOptions& options, std::int32_t endpointingMs);

struct AssemblyAiTurn {
  std::string type;
  std::string transcript;
  std::string language;
  bool endOfTurn = false;
  bool turnIsFormatted = false;
  std::int64_t startMs = 0;  // first word's start
  std::int64_t endMs = 0;    // last word's end
};

// Only a "Turn" is read beyond its type. Not JSON throws "malformed
// response: ..."; members of the wrong type throw the library's error; a
// word time out of range (see providerTimeMs) throws std::runtime_error.
AssemblyAiTurn parseAssemblyAiTurn(const std::string& text, const std::string& fallbackLanguage);

}  // namespace velquarin::stt
