/*
 * Builds Google's synchronous recognize URL and JSON body from EngineOptions, and folds the JSON
 * answer into one ProviderTranscript. A reply without "results" yields empty text.
 */
#include "stt/google_protocol.h"

#include <algorithm>

#include "core/codecs.h"
#include "core/sample_rate.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {

std::string googleRecognizeUrl(std::string_view apiKey) {
  return "https://" + std::string(kGoogleSpeechHost) + "/v1/speech:recognize?key=" + core::urlEncode(apiKey);
}

std::string googleRecognizeRequest(const EngineOptions& options, const std::string& audioBase64) {
  nlohmann::json config = {
      {"encoding", "LINEAR16"},
      {"sampleRateHertz", core::kSampleRate},
      {"languageCode", providerLocale(options.language.empty() ? "pt" : options.language)},
      {"enableAutomaticPunctuation", options.punctuate},
      {"profanityFilter", options.profanityFilter},
      {"useEnhanced", options.useEnhanced},
      {"enableSpokenPunctuation", options.spokenPunctuation},
      {"enableSpokenEmojis", options.spokenEmojis},
      {"maxAlternatives", 1},
  };
  // Left out of the body when empty, rather than sent as an empty string.
  if (!options.model.empty()) config["model"] = options.model;
  nlohmann::json terms = vocabularyTerms(options.prompt);
  // All vocabulary terms go into one speech context; with no terms the key is omitted.
  if (!terms.empty()) config["speechContexts"] = nlohmann::json::array({{{"phrases", std::move(terms)}}});
  const nlohmann::json request = {{"config", std::move(config)}, {"audio", {{"content", audioBase64}}}};
  return compactJson(request);
}

ProviderTranscript parseGoogleResult(const std::string& body, const std::string& language) {
  const nlohmann::json answer = parseProviderObject(body);
  ProviderTranscript transcript;
  transcript.language = language.empty() ? std::string("pt") : language;
  if (!answer.contains("results")) return transcript;
  for (const auto& result : answer.at("results")) {
    if (!result.is_object()) throw std::runtime_error("a recognition result is not an object");
    // at() throws when alternatives is missing or empty, so one malformed result fails the whole
    // parse.
    const nlohmann::json& alternative = result.at("alternatives").at(0);
    if (!transcript.text.empty()) transcript.text += ' ';
    transcript.text += stringMember(alternative, "transcript");
    // A piece without a confidence counts as 1.0. For example, pieces at 0.9 and 0.7 leave at most
    // 0.7.
    transcript.confidence = std::min(transcript.confidence, alternative.value("confidence", 1.0));
  }
  return transcript;
}

}  // namespace velquarin::stt
