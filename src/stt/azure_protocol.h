// Azure AI Speech: fast transcription on the user's Speech resource (a
// multipart upload with a JSON "definition"), and the paged list of base
// models whose locales the engine dialog offers.
//
// The resource name (EngineOptions::endpoint) is the first label of both
// hosts; the URL builders throw when it is not one DNS label.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine_options.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

inline constexpr std::string_view kAzureApiVersion = "2025-10-15";

// "Ocp-Apim-Subscription-Key: " and the key.
std::string azureAuthHeader(std::string_view apiKey);

// The fast-transcription URL on the resource's host.
std::string azureTranscribeUrl(const EngineOptions& options);

// The "definition" part: "profanityFilterMode", then "locales" (the locale of
// the language) when a language is set and "phraseList" when the vocabulary
// has terms.
std::string azureDefinition(const EngineOptions& options);

// The first combined phrase's text; the duration-weighted confidence of the
// phrases; the configured language, else the first phrase's locale up to its
// first "-".
ProviderTranscript parseAzureTranscription(const std::string& body, const std::string& language);

// The first page of the base-model list.
std::string azureModelsUrl(const EngineOptions& options);

// One page's distinct locales, in order of first appearance; empty when the
// page has no "values" array.
std::vector<ProviderLanguage> parseAzureLocales(const std::string& body);

// The page's "@nextLink", empty when there is none. The key goes with every
// page, so a link to anywhere but the first page's host over HTTPS throws.
std::string azureNextLink(const std::string& body, const EngineOptions& options);

}  // namespace velquarin::stt
