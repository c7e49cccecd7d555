#include "stt/deepgram_protocol.h"

#include "core/codecs.h"

namespace velquarin::stt {

namespace {

const char* flag(bool on) { return on ? "true" : "false"; }

bool usesKeywords(const std::string& model) {
  return model.rfind("nova-2", 0) == 0 || model == "enhanced" || model == "base";
}

}  // namespace

std::string deepgramQuery(const EngineOptions& options) {
  const std::string model = options.model.empty() ? "nova-3" : options.model;
  // Encoded, so that a setting can never add a parameter of its own.
  std::string query = "?model=" + core::urlEncode(model);
  query += "&language=" + core::urlEncode(options.language.empty() ? std::string("multi") : options.language);
  query += std::string("&smart_format=") + flag(options.smartFormat);
  query += std::string("&punctuate=") + flag(options.punctuate);
  query += std::string("&numerals=") + flag(options.numerals);
  query += std::string("&profanity_filter=") + flag(options.profanityFilter);
  query += std::string("&filler_words=") + flag(options.fillerWords);
  query += std::string("&dictation=") + flag(options.dictation);
  query += std::string("&measurements=") + flag(options.measurements);
  if (options.redactPii) query += "&redact=pii";
  const std::string term = usesKeywords(model) ? "&keywords=" : "&keyterm=";
  for (const auto& item : core::splitCommaList(options.prompt)) query += term + core::urlEncode(item);
  return query;
}

std::string deepgramAuthHeader(std::string_view apiKey) { return "Authorization: Token " + std::string(apiKey); }

}  // namespace velquarin::stt
