// The host names of the cloud speech providers, in one place.
#pragma once

#include <string_view>

namespace velquarin::stt {

inline constexpr std::string_view kOpenAiHost = "api.openai.com";
inline constexpr std::string_view kDeepgramHost = "api.deepgram.com";
inline constexpr std::string_view kAssemblyAiStreamingHost = "streaming.assemblyai.com";
// "<realtime region>" + domain: the real-time WebSocket ("eu2", "us2").
inline constexpr std::string_view kSpeechmaticsRealtimeDomain = ".rt.speechmatics.com";

}  // namespace velquarin::stt
