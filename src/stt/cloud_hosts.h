// The host names of the cloud speech providers, in one place.
//
// Azure and Speechmatics put a setting (the resource name, the region) in
// front of a provider domain. That setting must be one DNS label, so that a
// typo or a pasted URL can never make up a host that would receive the key.
#pragma once

#include <string_view>

namespace velquarin::stt {

inline constexpr std::string_view kOpenAiHost = "api.openai.com";
inline constexpr std::string_view kGroqHost = "api.groq.com";
inline constexpr std::string_view kDeepgramHost = "api.deepgram.com";
inline constexpr std::string_view kAssemblyAiHost = "api.assemblyai.com";
inline constexpr std::string_view kAssemblyAiStreamingHost = "streaming.assemblyai.com";
inline constexpr std::string_view kGoogleSpeechHost = "speech.googleapis.com";

// "<resource>" + domain: fast transcription on the user's Speech resource.
inline constexpr std::string_view kAzureResourceDomain = ".cognitiveservices.azure.com";
// "<resource>" + domain: the list of base models and their locales.
inline constexpr std::string_view kAzureModelsDomain = ".api.cognitive.microsoft.com";

// "<region>" + domain: batch jobs and the discovery document ("eu1", "us1").
inline constexpr std::string_view kSpeechmaticsBatchDomain = ".asr.api.speechmatics.com";
// "<realtime region>" + domain: the real-time WebSocket ("eu2", "us2").
inline constexpr std::string_view kSpeechmaticsRealtimeDomain = ".rt.speechmatics.com";

// One DNS label: 1 to 63 ASCII letters, digits and hyphens, no hyphen at
// either end.
constexpr bool isDnsLabel(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velquarin::stt
