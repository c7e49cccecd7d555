#include "stt/assemblyai_protocol.h"

#include "stt/provider_protocol.h"

namespace velquarin::stt {

std::string assemblyAiAuthHeader(std::string_view apiKey) { return "Authorization: " + std::string(apiKey); }

std::string assemblyAiKeytermsJson(std::string_view prompt) {
  const auto terms = vocabularyTerms(prompt);
  return terms.empty() ? std::string() : terms.dump();
}

}  // namespace velquarin::stt
