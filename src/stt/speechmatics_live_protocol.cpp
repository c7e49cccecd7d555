/*
 * Builds the JSON text frames of the Speechmatics real-time session and reads each frame it
 * receives into a flat record. The start frame carries the audio format and the transcription
 * settings, and the end frame carries the count of audio messages. The parser keeps only the
 * message type, an error reason and, for transcripts, the trimmed text with its times in ms.
 */
#include "stt/speechmatics_live_protocol.h"

#include <nlohmann/json.hpp>

#include "core/sample_rate.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

namespace {

std::string trimBlanksAndLineFeeds(const std::string& text) {
  const auto first = text.find_first_not_of(" \n");
  if (first == std::string::npos) return {};
  // Only spaces and line feeds are trimmed, not tabs. Once a non-blank character has been found,
  // find_last_not_of cannot return npos.
  return text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

std::int64_t secondsToMs(const nlohmann::json& metadata, const char* key) {
  return providerTimeMs(metadata.value(key, 0.0), 1000);
}

}  // namespace

std::string speechmaticsStartRecognition(const EngineOptions& options, std::int32_t endpointingMs) {
  nlohmann::json config;
  config["language"] = options.language.empty() ? "en" : options.language;
  // An empty model or "melia-1" is sent as the "enhanced" operating point; any other model name
  // goes through as the operating point itself.
  config["operating_point"] =
      options.model.empty() || options.model == "melia-1" ? std::string("enhanced") : options.model;
  config["enable_partials"] = false;
  const double delay = endpointingMs / 1000.0;
  // max_delay is in seconds with a floor of 0.7: endpointingMs 1200 gives 1.2, while 500 or 0
  // gives 0.7.
  config["max_delay"] = delay > 0.7 ? delay : 0.7;
  const auto terms = vocabularyTerms(options.prompt);
  if (!terms.empty()) {
    auto& vocabulary = config["additional_vocab"] = nlohmann::json::array();
    for (const auto& term : terms) vocabulary.push_back({{"content", term}});
  }
  const nlohmann::json start = {
      {"message", "StartRecognition"},
      {"audio_format", {{"type", "raw"}, {"encoding", "pcm_s16le"}, {"sample_rate", core::kSampleRate}}},
      {"transcription_config", config},
  };
  return start.dump();
}

std::string speechmaticsEndOfStream(std::uint64_t lastSeqNo) {
  return nlohmann::json{{"message", "EndOfStream"}, {"last_seq_no", lastSeqNo}}.dump();
}

SpeechmaticsMessage parseSpeechmaticsLiveMessage(const std::string& text) {
  SpeechmaticsMessage result;
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so a
  // bad frame yields the empty record.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return result;
  result.message = json.value("message", "");
  result.isFinal = result.message == "AddTranscript";
  if (result.message == "Error")
    result.reason = json.contains("reason") ? json.value("reason", "") : json.value("type", "");
  if (result.message == "AddTranscript" || result.message == "AddPartialTranscript") {
    const auto metadata = json.find("metadata");
    if (metadata != json.end() && metadata->is_object()) {
      result.transcript = trimBlanksAndLineFeeds(metadata->value("transcript", ""));
      result.startMs = secondsToMs(*metadata, "start_time");
      result.endMs = secondsToMs(*metadata, "end_time");
    }
  }
  return result;
}

}  // namespace velquarin::stt
