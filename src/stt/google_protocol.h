// Google Speech-to-Text's synchronous recognize request: one JSON body with
// the recognition settings and the audio as base64 PCM, and its answer of
// recognised pieces.
#pragma once

#include <string>
#include <string_view>

#include "core/engine_options.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

// The recognize URL; the key travels URL-encoded in the query.
std::string googleRecognizeUrl(std::string_view apiKey);

// The request body, compact: "config" (locale of the language, "pt" when
// empty; the switches; the model and the vocabulary when set) and "audio".
std::string googleRecognizeRequest(const EngineOptions& options, const std::string& audioBase64);

// The first alternative of every result joined with blanks; the lowest
// confidence of the pieces. The language is the configured code ("pt" when
// empty), not the locale sent.
ProviderTranscript parseGoogleResult(const std::string& body, const std::string& language);

}  // namespace velquarin::stt
