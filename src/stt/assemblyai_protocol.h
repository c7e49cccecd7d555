// AssemblyAI's batch wire format: the upload, the transcription job and its
// poll answers, and the vocabulary as the live stream's query takes it.
#pragma once

#include <string>
#include <string_view>

#include "core/engine_options.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

inline constexpr std::string_view kAssemblyAiDefaultModel = "universal-3-5-pro";

// "Authorization: " and the key alone (no scheme word), batch and live.
std::string assemblyAiAuthHeader(std::string_view apiKey);

std::string assemblyAiUploadUrl();
std::string assemblyAiTranscriptUrl();
// The job's poll URL; the id is URL-encoded.
std::string assemblyAiJobUrl(std::string_view jobId);

// The transcription job for the uploaded audio, compact JSON.
std::string assemblyAiTranscriptRequest(const EngineOptions& options, const std::string& uploadUrl);

// The vocabulary as a JSON array of strings ("[\"a\",\"b \\\"c\\\"\"]"), or
// empty when the prompt has no term. Built by the JSON library, so a term
// holding a quote or a backslash stays one term.
std::string assemblyAiKeytermsJson(std::string_view prompt);

// The string "upload_url"; throws "no upload_url in the upload response".
std::string parseAssemblyAiUploadUrl(const std::string& body);
// The string "id"; throws "no job id in the create response". Also reads
// Speechmatics' create answer, which has the same shape.
std::string parseAssemblyAiJobId(const std::string& body);
// "status", empty when missing.
std::string parseAssemblyAiStatus(const std::string& body);
// A completed job: "text", "confidence" (1 when missing), "language_code"
// when it is a string, else `language`.
ProviderTranscript parseAssemblyAiTranscript(const std::string& body, const std::string& language);

}  // namespace velquarin::stt
