/*
 * Shared helpers for the providers' protocol code, none of which keeps state. They cover strict
 * JSON parsing that rewraps library errors into one message, reading string members with a
 * fallback, compact serialisation, hosts built from a single DNS label, vocabulary arrays,
 * range-checked provider times, and removal of the key from echoed text.
 */
#include "stt/provider_protocol.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/codecs.h"
#include "core/secret_redaction.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {

nlohmann::json parseProviderJson(std::string_view body) {
  try {
    // The last two arguments set allow_exceptions true and ignore_comments false. A syntax error
    // therefore throws and is rewrapped below, and JSON containing comments is refused.
    return nlohmann::json::parse(body.begin(), body.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("malformed response: ") + e.what());
  }
}

nlohmann::json parseProviderObject(std::string_view body) {
  nlohmann::json value = parseProviderJson(body);
  if (!value.is_object()) throw std::runtime_error("the answer is not a JSON object");
  return value;
}

std::string providerLocale(std::string_view language) {
  static constexpr std::pair<std::string_view, std::string_view> kLocales[] = {
      {"pt", "pt-PT"}, {"en", "en-US"}, {"es", "es-ES"}, {"fr", "fr-FR"}, {"de", "de-DE"}, {"it", "it-IT"},
  };
  for (const auto& [code, locale] : kLocales) {
    // Only the exact lowercase two-letter codes are mapped; "pt-BR" or "EN" is returned unchanged.
    if (language == code) return std::string(locale);
  }
  return std::string(language);
}

std::string stringMember(const nlohmann::json& object, const char* key, std::string_view fallback) {
  return object.value(key, std::string(fallback));
}

std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string hostWithLabel(std::string_view label, std::string_view domain, std::string_view setting) {
  if (!isDnsLabel(label)) {
    throw std::runtime_error(std::string(setting) +
                             " must be one host-name label: letters, digits and inner hyphens, "
                             "not an address or a URL");
  }
  return std::string(label) + std::string(domain);
}

nlohmann::json vocabularyTerms(std::string_view prompt) {
  nlohmann::json terms = nlohmann::json::array();
  for (auto& term : core::splitCommaList(prompt)) terms.push_back(std::move(term));
  return terms;
}

std::int64_t providerTimeMs(double amount, double msPerUnit) {
  constexpr double kDayMs = 24.0 * 60 * 60 * 1000;
  const double ms = amount * msPerUnit;
  // The negated isfinite test catches NaN and infinities, which the two comparisons alone would
  // let through. For example, 1.2345 s at 1000 ms per unit truncates to 1234 ms, while 90000 s
  // exceeds the 86400000 ms limit and throws.
  if (!std::isfinite(ms) || ms < 0 || ms > kDayMs) {
    throw std::runtime_error("time out of range: " + nlohmann::json(amount).dump());
  }
  return static_cast<std::int64_t>(ms);
}

std::string withoutKey(std::string text, std::string_view key) { return core::withoutSecret(text, key); }

}  // namespace velquarin::stt
