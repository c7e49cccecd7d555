/*
 * Builds the pieces of the OpenAI-shaped batch transcription call and reads its answer: the two
 * providers' URLs, the bearer header, the multipart form fields and the transcript parser. None of
 * these functions keeps state. The engine in openai_stt.cpp joins them into one multipart POST and
 * passes the reply body to parseOpenAiResult.
 */
#include "stt/openai_protocol.h"

#include "core/codecs.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {

std::string openAiTranscriptionUrl() { return "https://" + std::string(kOpenAiHost) + "/v1/audio/transcriptions"; }

std::string groqTranscriptionUrl() { return "https://" + std::string(kGroqHost) + "/openai/v1/audio/transcriptions"; }

std::string openAiAuthHeader(std::string_view apiKey) { return "Authorization: Bearer " + std::string(apiKey); }

std::vector<core::FormField> openAiFormFields(const EngineOptions& options, std::string_view defaultModel) {
  std::vector<core::FormField> fields;
  // An empty model setting takes the default passed in by the caller, so one builder serves both
  // providers.
  fields.push_back({"model", options.model.empty() ? std::string(defaultModel) : options.model});
  fields.push_back({"response_format", "json"});
  if (!options.language.empty()) fields.push_back({"language", options.language});
  if (!options.prompt.empty()) fields.push_back({"prompt", options.prompt});
  if (options.temperature > 0) fields.push_back({"temperature", core::fixedNumber(options.temperature, 6)});
  return fields;
}

ProviderTranscript parseOpenAiResult(const std::string& body, const std::string& language) {
  const nlohmann::json answer = parseProviderJson(body);
  ProviderTranscript transcript;
  transcript.text = stringMember(answer, "text");
  // stringMember throws the library's type error when "language" is present but not a string, so
  // that case fails the parse rather than falling back.
  transcript.language = stringMember(answer, "language", language);
  return transcript;
}

}  // namespace velquarin::stt
