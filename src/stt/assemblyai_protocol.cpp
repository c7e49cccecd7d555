/*
 * Builds AssemblyAI's batch REST URLs and the transcription job body, and reads the answers to the
 * upload, the job creation and each poll. Every URL is built by apiUrl on the same host. The
 * upload and create answers must carry a string member, or requiredString throws the message its
 * caller supplies. The keyterm JSON built here is also used by the live stream's URL.
 */
#include "stt/assemblyai_protocol.h"

#include <stdexcept>

#include "core/codecs.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {
namespace {

std::string apiUrl(std::string_view path) { return "https://" + std::string(kAssemblyAiHost) + std::string(path); }

// The member as a string, or throws `missing` when the answer has none.
std::string requiredString(const std::string& body, const char* key, const char* missing) {
  const nlohmann::json answer = parseProviderJson(body);
  // Valid JSON that is not an object gets the same message as a missing key, so the caller sees
  // one error for both.
  if (!answer.is_object()) throw std::runtime_error(missing);
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_string()) throw std::runtime_error(missing);
  return found->get<std::string>();
}

}  // namespace

std::string assemblyAiAuthHeader(std::string_view apiKey) { return "Authorization: " + std::string(apiKey); }

std::string assemblyAiUploadUrl() { return apiUrl("/v2/upload"); }
std::string assemblyAiTranscriptUrl() { return apiUrl("/v2/transcript"); }
// Encoding keeps an id that holds "/" or "?" a single path segment.
std::string assemblyAiJobUrl(std::string_view jobId) { return apiUrl("/v2/transcript/") + core::urlEncode(jobId); }

std::string assemblyAiTranscriptRequest(const EngineOptions& options, const std::string& uploadUrl) {
  nlohmann::json request = {
      {"audio_url", uploadUrl},
      {"speech_models",
       nlohmann::json::array({options.model.empty() ? std::string(kAssemblyAiDefaultModel) : options.model})},
      {"punctuate", options.punctuate},
      {"format_text", options.formatText},
      {"disfluencies", options.fillerWords},
      {"filter_profanity", options.profanityFilter},
  };
  // Exactly one of language_detection and language_code is sent.
  if (options.language.empty()) {
    request["language_detection"] = true;
  } else {
    request["language_code"] = options.language;
  }
  nlohmann::json terms = vocabularyTerms(options.prompt);
  // word_boost is sent only when the prompt yields terms.
  if (!terms.empty()) request["word_boost"] = std::move(terms);
  if (options.redactPii) {
    request["redact_pii"] = true;
    // Redaction always uses this fixed list of six policies.
    request["redact_pii_policies"] = {"person_name",        "phone_number",        "email_address",
                                      "credit_card_number", "banking_information", "location"};
  }
  return compactJson(request);
}

std::string assemblyAiKeytermsJson(std::string_view prompt) {
  const nlohmann::json terms = vocabularyTerms(prompt);
  // The empty string tells assemblyAiLiveUrl to leave out keyterms_prompt.
  return terms.empty() ? std::string() : compactJson(terms);
}

std::string parseAssemblyAiUploadUrl(const std::string& body) {
  return requiredString(body, "upload_url", "no upload_url in the upload response");
}

std::string parseAssemblyAiJobId(const std::string& body) {
  return requiredString(body, "id", "no job id in the create response");
}

std::string parseAssemblyAiStatus(const std::string& body) { return stringMember(parseProviderJson(body), "status"); }

ProviderTranscript parseAssemblyAiTranscript(const std::string& body, const std::string& language) {
  const nlohmann::json answer = parseProviderObject(body);
  ProviderTranscript transcript;
  // A job that heard no speech may report its text and confidence as null.
  const auto text = answer.find("text");
  // A null text or confidence leaves the default. A non-string text, or a non-number confidence,
  // throws the library's type error.
  if (text != answer.end() && !text->is_null()) transcript.text = text->get<std::string>();
  const auto confidence = answer.find("confidence");
  if (confidence != answer.end() && !confidence->is_null()) transcript.confidence = confidence->get<double>();
  const auto code = answer.find("language_code");
  // A missing or non-string code keeps the caller's language.
  transcript.language = code != answer.end() && code->is_string() ? code->get<std::string>() : language;
  return transcript;
}

}  // namespace velquarin::stt
