#include "stt/provider_protocol.h"

#include <stdexcept>

#include "core/codecs.h"

namespace velquarin::stt {

nlohmann::json parseProviderJson(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error(std::string("malformed response: ") + e.what());
  }
}

nlohmann::json vocabularyTerms(std::string_view prompt) {
  nlohmann::json terms = nlohmann::json::array();
  for (auto& term : core::splitCommaList(prompt)) terms.push_back(std::move(term));
  return terms;
}

}  // namespace velquarin::stt
