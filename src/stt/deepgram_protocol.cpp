/*
 * Builds Deepgram's request URLs and auth header and reads its batch and model-list answers.
 * deepgramQuery is shared by the batch listen URL here and the live URL, so every feature switch
 * reaches both. Both parsers go through parseProviderJson. The batch parser throws when a level is
 * missing, while the language parser skips entries of the wrong shape.
 */
#include "stt/deepgram_protocol.h"

#include <algorithm>

#include "core/codecs.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {
namespace {

const char* flag(bool on) { return on ? "true" : "false"; }

// The older models take "keywords"; nova-3 and later take "keyterm".
bool takesKeywords(std::string_view model) {
  // rfind(..., 0) == 0 is a prefix test, so "nova-2-general" also takes keywords. Any other name,
  // including the default "nova-3", takes "keyterm".
  return model.rfind("nova-2", 0) == 0 || model == "enhanced" || model == "base";
}

}  // namespace

std::string deepgramAuthHeader(std::string_view apiKey) { return "Authorization: Token " + std::string(apiKey); }

std::string deepgramQuery(const EngineOptions& options) {
  const std::string model = options.model.empty() ? std::string(kDeepgramDefaultModel) : options.model;
  const std::string language = options.language.empty() ? std::string("multi") : options.language;
  // The model is defaulted before takesKeywords sees it, so an empty model is treated as "nova-3".
  std::string query = "?model=" + core::urlEncode(model) + "&language=" + core::urlEncode(language);
  query += std::string("&smart_format=") + flag(options.smartFormat);
  query += std::string("&punctuate=") + flag(options.punctuate);
  query += std::string("&numerals=") + flag(options.numerals);
  query += std::string("&profanity_filter=") + flag(options.profanityFilter);
  query += std::string("&filler_words=") + flag(options.fillerWords);
  query += std::string("&dictation=") + flag(options.dictation);
  query += std::string("&measurements=") + flag(options.measurements);
  // Redaction is sent only when on; no "false" value is ever sent for it.
  if (options.redactPii) query += "&redact=pii";
  const char* termName = takesKeywords(model) ? "&keywords=" : "&keyterm=";
  // Each term gives one parameter: terms "alpha" and "beta" under "nova-3" add
  // "&keyterm=alpha&keyterm=beta".
  for (const auto& term : core::splitCommaList(options.prompt)) query += termName + core::urlEncode(term);
  return query;
}

std::string deepgramListenUrl(const EngineOptions& options) {
  return "https://" + std::string(kDeepgramHost) + "/v1/listen" + deepgramQuery(options);
}

std::string deepgramModelsUrl() { return "https://" + std::string(kDeepgramHost) + "/v1/models"; }

ProviderTranscript parseDeepgramResult(const std::string& body, const std::string& language) {
  const nlohmann::json answer = parseProviderJson(body);
  const nlohmann::json& channel = answer.at("results").at("channels").at(0);
  const nlohmann::json& alternative = channel.at("alternatives").at(0);
  ProviderTranscript transcript;
  transcript.text = stringMember(alternative, "transcript");
  // The channel's detected language wins; otherwise the configured language is kept. A missing
  // confidence counts as 1.0.
  transcript.language = stringMember(channel, "detected_language", language);
  transcript.confidence = alternative.value("confidence", 1.0);
  return transcript;
}

std::vector<ProviderLanguage> parseDeepgramLanguages(const std::string& body, std::string_view model) {
  const nlohmann::json answer = parseProviderJson(body);
  std::vector<ProviderLanguage> languages;
  // An answer without an "stt" array gives an empty list rather than throwing; only text that is
  // not JSON throws.
  if (!answer.is_object()) return languages;
  const auto stt = answer.find("stt");
  if (stt == answer.end() || !stt->is_array()) return languages;
  const std::string wanted = model.empty() ? std::string(kDeepgramDefaultModel) : std::string(model);
  for (const auto& entry : *stt) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("canonical_name");
    if (name == entry.end() || !name->is_string()) continue;
    const auto& canonical = name->get_ref<const std::string&>();
    // The wanted model "nova-2" matches the entries "nova-2" and "nova-2-general", and their codes
    // are merged.
    if (canonical != wanted && canonical != wanted + "-general") continue;
    const auto codes = entry.find("languages");
    if (codes == entry.end() || !codes->is_array()) continue;
    for (const auto& code : *codes) {
      if (!code.is_string()) continue;
      const auto& text = code.get_ref<const std::string&>();
      // A linear scan drops repeats, so a code listed under both matching entries appears once,
      // where it was first seen.
      const bool known =
          std::any_of(languages.begin(), languages.end(), [&](const ProviderLanguage& l) { return l.code == text; });
      // Empty codes are skipped; each entry gets an empty name.
      if (!text.empty() && !known) languages.push_back({text, {}});
    }
  }
  return languages;
}

}  // namespace velquarin::stt
