#include "stt/speechmatics_protocol.h"

#include "stt/cloud_hosts.h"

namespace velquarin::stt {

std::string speechmaticsAuthHeader(std::string_view apiKey) { return "Authorization: Bearer " + std::string(apiKey); }

std::string speechmaticsRealtimeUrl(const EngineOptions& options) {
  const bool us = options.endpoint == "us1" || options.endpoint == "us2";
  return "wss://" + std::string(us ? "us2" : "eu2") + std::string(kSpeechmaticsRealtimeDomain) + "/v2";
}

bool speechmaticsLiveSupported(const EngineOptions& options) {
  const std::string model = options.model.empty() ? "melia-1" : options.model;
  return !options.language.empty() && model != "melia-1";
}

}  // namespace velquarin::stt
