// Speechmatics: the regional hosts, the batch job (configuration, status,
// plain-text transcript), the discovery document the engine dialog reads
// languages from, and the rule for live use.
//
// EngineOptions::endpoint holds the region ("eu1" when empty). For batch and
// discovery it is the first label of the host, so the builders throw when it
// is not one DNS label; live maps it onto one of two fixed regions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine_options.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

inline constexpr std::string_view kSpeechmaticsDefaultModel = "melia-1";

// "Authorization: Bearer " and the key, batch and live.
std::string speechmaticsAuthHeader(std::string_view apiKey);

std::string speechmaticsJobsUrl(const EngineOptions& options);
// The job's status URL, and its transcript as plain text; the id is URL-encoded.
std::string speechmaticsJobUrl(const EngineOptions& options, std::string_view jobId);
std::string speechmaticsTranscriptUrl(const EngineOptions& options, std::string_view jobId);

// The "config" part of a job: the model ("melia-1" when empty), its language
// ("multi" for melia-1, else the language or "en"), the vocabulary when set.
std::string speechmaticsJobConfig(const EngineOptions& options);

// The "status" of "job", empty when it has none; throws "no job in the status
// response" when there is no "job".
std::string parseSpeechmaticsJobStatus(const std::string& body);

// The trimmed text as the transcript, in `language`, confidence 1.
ProviderTranscript plainTextResult(const std::string& body, const std::string& language);

// The discovery document (fetched without a key).
std::string speechmaticsDiscoveryUrl(const EngineOptions& options);
// One entry per member of "metadata"."language_pack_info", in key order.
std::vector<ProviderLanguage> parseSpeechmaticsLanguages(const std::string& body);

// The real-time WebSocket URL: "us2" for the regions "us1" and "us2", "eu2"
// for any other.
std::string speechmaticsRealtimeUrl(const EngineOptions& options);

// Live needs one named language and a model other than melia-1.
bool speechmaticsLiveSupported(const EngineOptions& options);
// Why the options keep live from running, for the log; empty when they do not.
std::string speechmaticsLiveRefusal(const EngineOptions& options);

}  // namespace velquarin::stt
