// What the providers' builders and parsers share.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velquarin::stt {

// A text that is not JSON throws std::runtime_error "malformed response: "
// and the parser's message.
nlohmann::json parseProviderJson(std::string_view body);

// The JSON array of the comma-separated terms of a vocabulary prompt.
nlohmann::json vocabularyTerms(std::string_view prompt);

}  // namespace velquarin::stt
