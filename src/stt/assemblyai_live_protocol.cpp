/*
 * Builds the URL that configures AssemblyAI's v3 streaming socket and reads its "Turn" messages.
 * The query string carries the sample rate, encoding, model, turn formatting, turn silence,
 * language (or detection) and keyterms. For any message type other than "Turn",
 * parseAssemblyAiTurn returns a turn with only its type set.
 */
#include "stt/assemblyai_live_protocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/codecs.h"
#include "core/sample_rate.h"
#include "stt/cloud_hosts.h"
#include "stt/assemblyai_protocol.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

std::string assemblyAiLiveUrl(const EngineOptions& options, std::int32_t endpointingMs) {
  std::string url = "wss://" + std::string(kAssemblyAiStreamingHost) + "/v3/ws";
  url += "?sample_rate=" + std::to_string(core::kSampleRate) + "&encoding=pcm_s16le";
  url += "&speech_model=" + core::urlEncode(options.model.empty() ? kAssemblyAiDefaultModel : options.model);
  url += options.formatText ? "&format_turns=true" : "&format_turns=false";
  // The silence is never below 50 ms: an endpointingMs of 0 gives 50, and 300 stays 300.
  url += "&min_turn_silence=" + std::to_string(std::max<std::int32_t>(50, endpointingMs));
  if (!options.language.empty()) {
    // The parameter takes a JSON array, so "en" is sent as ["en"], URL-encoded.
    url += "&language_codes=" + core::urlEncode(nlohmann::json::array({options.language}).dump());
  } else {
    url += "&language_detection=true";
  }
  const std::string terms = assemblyAiKeytermsJson(options.prompt);
  // An empty string means the prompt has no term, so the parameter is left out.
  if (!terms.empty()) url += "&keyterms_prompt=" + core::urlEncode(terms);
  return url;
}

AssemblyAiTurn parseAssemblyAiTurn(const std::string& text, const std::string& fallbackLanguage) {
  const auto json = parseProviderJson(text);
  AssemblyAiTurn turn;
  turn.type = json.value("type", "");
  if (turn.type != "Turn") return turn;
  turn.transcript = json.value("transcript", "");
  const auto language = json.find("language_code");
  // A missing or non-string code, such as null, falls back to the configured language.
  turn.language = language != json.end() && language->is_string() ? language->get<std::string>() : fallbackLanguage;
  turn.endOfTurn = json.value("end_of_turn", false);
  turn.turnIsFormatted = json.value("turn_is_formatted", false);
  const auto words = json.find("words");
  if (words != json.end() && words->is_array() && !words->empty()) {
    // The span runs from the first word's start to the last word's end; without words both stay 0.
    turn.startMs = providerTimeMs(words->front().value("start", 0.0), 1);
    turn.endMs = providerTimeMs(words->back().value("end", 0.0), 1);
  }
  return turn;
}

}  // namespace velquarin::stt
