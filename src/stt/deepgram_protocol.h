// Deepgram's wire format: the query that carries the model, the language and
// the feature switches (shared by the batch upload and the live stream), the
// batch answer, and the model list the engine dialog reads languages from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine_options.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

inline constexpr std::string_view kDeepgramDefaultModel = "nova-3";

// "Authorization: Token " and the key.
std::string deepgramAuthHeader(std::string_view apiKey);

// "?model=...&language=...&smart_format=...": model ("nova-3" when empty),
// language ("multi" when empty), the seven switches, "&redact=pii" when on,
// then one "&keyterm=" (or "&keywords=" for the nova-2, enhanced and base
// models) per vocabulary term. Every value is URL-encoded.
std::string deepgramQuery(const EngineOptions& options);

// The batch listen URL with the query.
std::string deepgramListenUrl(const EngineOptions& options);

// The model list (GET with the auth header).
std::string deepgramModelsUrl();

// The first alternative of the first channel; a missing level throws.
ProviderTranscript parseDeepgramResult(const std::string& body, const std::string& language);

// The distinct language codes of the model (or "nova-3" when empty) and of
// its "-general" variant, in order of first appearance; empty when the list
// has no usable "stt" array.
std::vector<ProviderLanguage> parseDeepgramLanguages(const std::string& body, std::string_view model);

}  // namespace velquarin::stt
