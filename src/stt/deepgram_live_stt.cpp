/*
 * Connects StreamingLiveStt to Deepgram. prepare gives the listen URL and the auth header and
 * records the configured language; handleText turns each "Results" message into a LiveResult with
 * times in milliseconds and passes it to deliver.
 */
#include "stt/deepgram_live_stt.h"

#include "stt/deepgram_live_protocol.h"
#include "stt/deepgram_protocol.h"

namespace velquarin::stt {

DeepgramLiveStt::DeepgramLiveStt(core::Clock& clock)
    : StreamingLiveStt("Deepgram", "deepgramLive", {kDeepgramFinalize, kDeepgramKeepAlive, kDeepgramCloseStream},
                       clock) {}

LiveSttFrame::Endpoint DeepgramLiveStt::prepare(const EngineSetup& setup) {
  fallbackLanguage_ = options().language;
  // The endpointing comes from the setup, not from the options.
  return {deepgramLiveUrl(options(), setup.endpointingMs), {deepgramAuthHeader(options().apiKey)}};
}

void DeepgramLiveStt::handleText(const std::string& text) {
  const auto message = parseDeepgramLiveMessage(text, fallbackLanguage_);
  // Any other message type is read, so malformed text still throws, but nothing is delivered.
  if (message.type != "Results") return;
  LiveResult result;
  result.text = message.transcript;
  result.final = message.isFinal;
  result.speechFinal = message.speechFinal;
  result.fromFinalize = message.fromFinalize;
  result.language = message.language;
  // Seconds become milliseconds, truncated: a start of 1.25 and a duration of 0.5 give startMs
  // 1250 and endMs 1750.
  result.startMs = static_cast<std::int64_t>(message.start * 1000);
  result.endMs = static_cast<std::int64_t>((message.start + message.duration) * 1000);
  deliver(result);
}

}  // namespace velquarin::stt
