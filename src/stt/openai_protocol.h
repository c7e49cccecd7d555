// The OpenAI-shaped transcription interface that OpenAI and Groq both serve:
// a multipart upload of the phrase with the form fields below, answered with
// a "json" transcript.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine_options.h"
#include "core/multipart.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

inline constexpr std::string_view kOpenAiDefaultModel = "gpt-transcribe";
inline constexpr std::string_view kGroqDefaultModel = "whisper-large-v3";

// The full batch URLs of the two providers.
std::string openAiTranscriptionUrl();
std::string groqTranscriptionUrl();

// "Authorization: Bearer " and the key (both providers, batch and live).
std::string openAiAuthHeader(std::string_view apiKey);

// "model" (`defaultModel` when empty), "response_format" "json", then
// "language" and "prompt" when set and "temperature" (six decimals, always
// with a full stop) when above 0.
std::vector<core::FormField> openAiFormFields(const EngineOptions& options, std::string_view defaultModel);

// "text" (empty when absent) and "language" (else `language`); confidence 1.
ProviderTranscript parseOpenAiResult(const std::string& body, const std::string& language);

}  // namespace velquarin::stt
