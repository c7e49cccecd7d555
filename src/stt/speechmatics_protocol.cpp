/*
 * Builds the Speechmatics URLs, job configuration and auth header, and reads the job status, the
 * plain-text transcript and the discovery language list. Every batch and discovery URL passes
 * through batchBase, so a bad region throws whichever URL is built first. The real-time URL
 * instead picks one of two fixed regions.
 */
#include "stt/speechmatics_protocol.h"

#include <stdexcept>

#include "core/codecs.h"
#include "core/text.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {
namespace {

std::string batchBase(const EngineOptions& options) {
  // An empty endpoint becomes "eu1". A value containing a dot or a scheme, such as a pasted URL,
  // is not one label and makes hostWithLabel throw.
  const std::string region = options.endpoint.empty() ? std::string("eu1") : options.endpoint;
  return "https://" +
         hostWithLabel(region, kSpeechmaticsBatchDomain, "the Speechmatics region (speechmatics.endpoint)");
}

std::string modelOf(const EngineOptions& options) {
  return options.model.empty() ? std::string(kSpeechmaticsDefaultModel) : options.model;
}

}  // namespace

std::string speechmaticsAuthHeader(std::string_view apiKey) { return "Authorization: Bearer " + std::string(apiKey); }

std::string speechmaticsJobsUrl(const EngineOptions& options) { return batchBase(options) + "/v2/jobs"; }

std::string speechmaticsJobUrl(const EngineOptions& options, std::string_view jobId) {
  // The id comes from the provider's answer, so it is URL-encoded before it becomes a path
  // segment.
  return speechmaticsJobsUrl(options) + "/" + core::urlEncode(jobId);
}

std::string speechmaticsTranscriptUrl(const EngineOptions& options, std::string_view jobId) {
  return speechmaticsJobUrl(options, jobId) + "/transcript?format=txt";
}

std::string speechmaticsJobConfig(const EngineOptions& options) {
  const std::string model = modelOf(options);
  std::string language = options.language.empty() ? std::string("en") : options.language;
  // With the default model the language setting is ignored and "multi" is sent. With any other
  // model and no language set, "en" is sent.
  if (model == kSpeechmaticsDefaultModel) language = "multi";
  nlohmann::json transcription = {{"model", model}, {"language", language}};
  nlohmann::json vocabulary = nlohmann::json::array();
  for (const auto& term : vocabularyTerms(options.prompt)) vocabulary.push_back({{"content", term}});
  if (!vocabulary.empty()) transcription["additional_vocab"] = std::move(vocabulary);
  return compactJson({{"type", "transcription"}, {"transcription_config", std::move(transcription)}});
}

std::string parseSpeechmaticsJobStatus(const std::string& body) {
  const nlohmann::json answer = parseProviderJson(body);
  // Text that is not JSON, an answer that is not an object and an answer without "job" all throw.
  // A "job" with no "status" yields empty, which the batch poller treats as not done.
  if (!answer.is_object() || !answer.contains("job")) throw std::runtime_error("no job in the status response");
  return stringMember(answer.at("job"), "status");
}

ProviderTranscript plainTextResult(const std::string& body, const std::string& language) {
  ProviderTranscript transcript;
  transcript.text = core::trimWhitespace(body);
  transcript.language = language;
  return transcript;
}

std::string speechmaticsDiscoveryUrl(const EngineOptions& options) {
  return batchBase(options) + "/v1/discovery/features";
}

std::vector<ProviderLanguage> parseSpeechmaticsLanguages(const std::string& body) {
  const nlohmann::json document = parseProviderJson(body);
  std::vector<ProviderLanguage> languages;
  // A missing or mistyped level on the way to language_pack_info gives an empty list rather than
  // an error.
  if (!document.is_object()) return languages;
  const auto metadata = document.find("metadata");
  if (metadata == document.end() || !metadata->is_object()) return languages;
  const auto packs = metadata->find("language_pack_info");
  if (packs == metadata->end() || !packs->is_object()) return languages;
  for (const auto& [code, info] : packs->items()) {
    if (code.empty()) continue;
    languages.push_back({code, stringMember(info, "language_description")});
  }
  return languages;
}

std::string speechmaticsRealtimeUrl(const EngineOptions& options) {
  // Only the exact strings "us1" and "us2" select the US host; empty, "eu1" or a typo all go to
  // eu2, so the setting never becomes part of the host here.
  const bool us = options.endpoint == "us1" || options.endpoint == "us2";
  return "wss://" + std::string(us ? "us2" : "eu2") + std::string(kSpeechmaticsRealtimeDomain) + "/v2";
}

bool speechmaticsLiveSupported(const EngineOptions& options) {
  return !options.language.empty() && modelOf(options) != kSpeechmaticsDefaultModel;
}

std::string speechmaticsLiveRefusal(const EngineOptions& options) {
  if (speechmaticsLiveSupported(options)) return {};
  return "Speechmatics live needs one named language and a model other than melia-1";
}

}  // namespace velquarin::stt
