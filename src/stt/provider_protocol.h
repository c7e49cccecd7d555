// What the cloud providers' request builders and answer parsers share: the
// transcript and language records they return, the one JSON entry point, and
// the language-to-locale rule of the providers that want a locale.
//
// Everything here and in the <provider>_protocol headers is pure: no I/O, no
// log lines, so the batch engines, the live engines and the settings dialogs
// all use the same builders and parsers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velquarin::stt {

// One provider answer, as the batch engines report it.
struct ProviderTranscript {
  std::string text;      // UTF-8
  std::string language;  // a language code, or empty
  double confidence = 1.0;
};

// One language of a provider's published list.
struct ProviderLanguage {
  std::string code;
  std::string description;  // empty when the provider gives none
};

// The JSON value of a provider's answer. A text that is not JSON throws
// std::runtime_error "malformed response: " and the parser's message.
nlohmann::json parseProviderJson(std::string_view body);

// parseProviderJson, for answers that must be an object: any other JSON
// value throws std::runtime_error "the answer is not a JSON object".
nlohmann::json parseProviderObject(std::string_view body);

// "pt" -> "pt-PT", "en" -> "en-US", "es", "fr", "de", "it" likewise; any other
// text, the empty one included, comes back as it is.
std::string providerLocale(std::string_view language);

// The member as a string: `fallback` when it is missing, the JSON library's
// type error when it is not a string or `object` is not an object.
std::string stringMember(const nlohmann::json& object, const char* key, std::string_view fallback = {});

// Compact JSON, members in the library's key order; text that is not valid
// UTF-8 is sent with U+FFFD in its place rather than failing the request.
std::string compactJson(const nlohmann::json& value);

// `label` + `domain` as a host name. A setting that becomes the first label
// of a host must be exactly one DNS label, so that no typo or pasted URL can
// choose the host that receives the key; otherwise throws std::runtime_error
// whose text names the setting (`setting`), never its value.
std::string hostWithLabel(std::string_view label, std::string_view domain, std::string_view setting);

// A live provider's time in whole ms, `amount` counted in units of
// `msPerUnit` ms (1000 for seconds). A time that is not finite or lies
// outside 0 ... 24 h is no time any session has: std::runtime_error.
std::int64_t providerTimeMs(double amount, double msPerUnit);

// `text` without the key, in every shape core::withoutSecret knows. What a
// provider echoes back (an error body, a poll answer, a socket error) goes
// to the log or into an error message only through this (and the log
// removes every registered key once more).
std::string withoutKey(std::string text, std::string_view key);

// The JSON array of the comma-separated terms of a vocabulary prompt (blanks
// and tabs trimmed, empty items dropped); an empty array when there is none.
nlohmann::json vocabularyTerms(std::string_view prompt);

}  // namespace velquarin::stt
