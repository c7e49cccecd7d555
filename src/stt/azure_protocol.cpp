/*
 * Builds Azure Speech request URLs on hosts derived from the resource name. It also builds the
 * JSON "definition" part, parses the fast-transcription answer, and walks the paged list of
 * base-model locales. hostWithLabel throws when the resource name is not usable, and
 * kResourceSetting names the setting in that error. azureNextLink only lets the page walk follow
 * links back to the models host, because the key goes with every page.
 */
#include "stt/azure_protocol.h"

#include <algorithm>
#include <stdexcept>

#include "core/http_client.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {
namespace {

constexpr std::string_view kResourceSetting = "the Azure resource name (azure.endpoint)";

std::string modelsHost(const EngineOptions& options) {
  // The models host and the transcription host share the resource label but use different domains.
  return hostWithLabel(options.endpoint, kAzureModelsDomain, kResourceSetting);
}

}  // namespace

std::string azureAuthHeader(std::string_view apiKey) { return "Ocp-Apim-Subscription-Key: " + std::string(apiKey); }

std::string azureTranscribeUrl(const EngineOptions& options) {
  return "https://" + hostWithLabel(options.endpoint, kAzureResourceDomain, kResourceSetting) +
         "/speechtotext/transcriptions:transcribe?api-version=" + std::string(kAzureApiVersion);
}

std::string azureDefinition(const EngineOptions& options) {
  // "Masked" is sent when the profanity filter is on, and "None" when it is off.
  nlohmann::json definition = {{"profanityFilterMode", options.profanityFilter ? "Masked" : "None"}};
  if (!options.language.empty()) definition["locales"] = nlohmann::json::array({providerLocale(options.language)});
  nlohmann::json terms = vocabularyTerms(options.prompt);
  if (!terms.empty()) definition["phraseList"] = {{"phrases", std::move(terms)}};
  return compactJson(definition);
}

ProviderTranscript parseAzureTranscription(const std::string& body, const std::string& language) {
  const nlohmann::json answer = parseProviderObject(body);
  ProviderTranscript transcript;
  const auto combined = answer.find("combinedPhrases");
  // An empty combinedPhrases array is skipped before at(0), so the text stays empty.
  if (combined != answer.end() && !combined->empty()) transcript.text = stringMember(combined->at(0), "text");

  const auto phrases = answer.find("phrases");
  if (phrases != answer.end()) {
    double weighted = 0;
    double total = 0;
    for (const auto& phrase : *phrases) {
      const double duration = phrase.value("durationMilliseconds", 0.0);
      // The negated test skips zero, negative and NaN durations.
      if (!(duration > 0)) continue;
      // A missing confidence counts as 1. Example: 1000 ms at 0.9 and 3000 ms at 0.5 give (900 +
      // 1500) / 4000 = 0.6.
      weighted += phrase.value("confidence", 1.0) * duration;
      total += duration;
    }
    // When no phrase has a positive duration, the confidence keeps its default.
    if (total > 0) transcript.confidence = weighted / total;
  }

  transcript.language = language;
  if (language.empty() && phrases != answer.end() && !phrases->empty()) {
    const std::string locale = stringMember(phrases->at(0), "locale");
    // "en-US" becomes "en". A locale with no "-" makes find return npos, so the whole string is
    // kept.
    transcript.language = locale.substr(0, locale.find('-'));
  }
  return transcript;
}

std::string azureModelsUrl(const EngineOptions& options) {
  return "https://" + modelsHost(options) + "/speechtotext/v3.2/models/base?top=100";
}

std::vector<ProviderLanguage> parseAzureLocales(const std::string& body) {
  const nlohmann::json page = parseProviderJson(body);
  std::vector<ProviderLanguage> locales;
  if (!page.is_object()) return locales;
  const auto values = page.find("values");
  if (values == page.end() || !values->is_array()) return locales;
  for (const auto& model : *values) {
    const std::string locale = stringMember(model, "locale");
    // The search is linear, which keeps locales in order of first appearance without duplicates.
    const bool known =
        std::any_of(locales.begin(), locales.end(), [&](const ProviderLanguage& l) { return l.code == locale; });
    if (!locale.empty() && !known) locales.push_back({locale, {}});
  }
  return locales;
}

std::string azureNextLink(const std::string& body, const EngineOptions& options) {
  const nlohmann::json page = parseProviderJson(body);
  const std::string link = page.is_object() ? stringMember(page, "@nextLink") : std::string();
  if (link.empty()) return link;
  const core::ParsedUrl parsed = core::parseUrl(link);
  if (!parsed.valid || !parsed.secure || parsed.port != 443 || parsed.host != modelsHost(options) ||
      link.rfind("https://", 0) != 0) {
    throw std::runtime_error("the next page of Azure's model list is not on the resource's host");
  }
  return link;
}

}  // namespace velquarin::stt
