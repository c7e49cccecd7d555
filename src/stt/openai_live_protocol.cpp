/*
 * Builds and reads the JSON of OpenAI's realtime transcription. It supplies the socket URL and the
 * session.update that makes the session transcription-only. It also produces the append-and-commit
 * messages that carry one span, and reads the fields of each incoming event.
 */
#include "stt/openai_live_protocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/codecs.h"
#include "core/sample_rate.h"
#include "stt/cloud_hosts.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

std::string openAiRealtimeUrl() { return "wss://" + std::string(kOpenAiHost) + "/v1/realtime?intent=transcription"; }

std::string openAiSessionUpdate(const EngineOptions& options) {
  // An empty model falls back to gpt-transcribe; an empty language or prompt is left out rather
  // than sent empty.
  nlohmann::json transcription = {{"model", options.model.empty() ? "gpt-transcribe" : options.model}};
  if (!options.language.empty()) transcription["language"] = options.language;
  if (!options.prompt.empty()) transcription["prompt"] = options.prompt;
  // turn_detection is sent as null, so the server does not split turns itself; each span ends with
  // the explicit commit instead.
  const nlohmann::json input = {
      {"format", {{"type", "audio/pcm"}, {"rate", kOpenAiRealtimeRate}}},
      {"transcription", transcription},
      {"turn_detection", nullptr},
  };
  const nlohmann::json update = {
      {"type", "session.update"},
      {"session", {{"type", "transcription"}, {"audio", {{"input", input}}}}},
  };
  return update.dump();
}

std::vector<std::string> openAiSpanMessages(const std::vector<float>& samples16k) {
  // Resampled from 16 kHz to the 24 kHz the API takes, so one second becomes 24000 samples, 48000
  // bytes, two append messages.
  const auto resampled =
      core::resampleLinear(samples16k.data(), samples16k.size(), core::kSampleRate, kOpenAiRealtimeRate);
  const std::string pcm = core::floatToPcm16(resampled.data(), resampled.size());
  std::vector<std::string> messages;
  // substr clips the last slice: a 0.7 s span (33600 bytes) goes as 24000 and 9600 bytes, and an
  // empty span sends only the commit.
  for (std::size_t at = 0; at < pcm.size(); at += kOpenAiAppendBytes) {
    const auto slice = std::string_view(pcm).substr(at, kOpenAiAppendBytes);
    messages.push_back(R"({"type":"input_audio_buffer.append","audio":")" + core::base64Encode(slice) + "\"}");
  }
  messages.emplace_back(R"({"type":"input_audio_buffer.commit"})");
  return messages;
}

OpenAiLiveEvent parseOpenAiLiveEvent(const std::string& text) {
  const auto json = parseProviderJson(text);
  OpenAiLiveEvent event;
  event.type = json.value("type", "");
  event.delta = json.value("delta", "");
  event.transcript = json.value("transcript", "");
  if (event.type == kOpenAiCompletedEvent) {
    const auto languages = json.find("languages");
    if (languages != json.end() && languages->is_array() && !languages->empty()) {
      // Only the first language listed in a completed event is kept.
      event.language = languages->front().value("code", "");
    }
  }
  const auto error = json.find("error");
  // A missing or non-object error leaves errorMessage empty.
  if (error != json.end() && error->is_object()) event.errorMessage = error->value("message", "");
  return event;
}

}  // namespace velquarin::stt
