/*
 * Builds Deepgram's streaming URL from the query it shares with the batch upload, adding the raw
 * audio format, and reads each JSON message of the stream into a DeepgramLiveMessage, checking its
 * times and choosing its language.
 */
#include "stt/deepgram_live_protocol.h"

#include <algorithm>

#include "core/sample_rate.h"
#include "stt/cloud_hosts.h"
#include "stt/deepgram_protocol.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

std::string deepgramLiveUrl(const EngineOptions& options, std::int32_t endpointingMs) {
  // deepgramQuery begins with "?", so the format settings follow with "&"; an endpointing of -5,
  // for example, is sent as 0.
  return "wss://" + std::string(kDeepgramHost) + "/v1/listen" + deepgramQuery(options) +
         "&encoding=linear16&sample_rate=" + std::to_string(core::kSampleRate) +
         "&channels=1&interim_results=false&endpointing=" + std::to_string(std::max<std::int32_t>(0, endpointingMs));
}

DeepgramLiveMessage parseDeepgramLiveMessage(const std::string& text, const std::string& fallbackLanguage) {
  const auto json = parseProviderJson(text);
  DeepgramLiveMessage message;
  message.type = json.value("type", "");
  // A message without "channel" keeps only its type; its transcript, flags and times stay at their
  // defaults.
  if (!json.contains("channel")) return message;
  const auto& alternative = json.at("channel").at("alternatives").at(0);
  message.transcript = alternative.value("transcript", "");
  message.isFinal = json.value("is_final", false);
  message.speechFinal = json.value("speech_final", false);
  message.fromFinalize = json.value("from_finalize", false);
  message.start = json.value("start", 0.0);
  message.duration = json.value("duration", 0.0);
  providerTimeMs(message.start, 1000);  // both checked here, so the engine's ms conversion is sound
  providerTimeMs(message.duration, 1000);
  message.language = fallbackLanguage;
  // The first detected language replaces the fallback; a missing or empty "languages" array keeps
  // it.
  if (alternative.contains("languages")) {
    const auto& languages = alternative.at("languages");
    if (languages.is_array() && !languages.empty()) message.language = languages.at(0).get<std::string>();
  }
  return message;
}

}  // namespace velquarin::stt
