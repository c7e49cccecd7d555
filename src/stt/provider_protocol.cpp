#include "stt/provider_protocol.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/codecs.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {

nlohmann::json parseProviderJson(std::string_view body) {
  try {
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
  if (!std::isfinite(ms) || ms < 0 || ms > kDayMs) {
    throw std::runtime_error("time out of range: " + nlohmann::json(amount).dump());
  }
  return static_cast<std::int64_t>(ms);
}

namespace {

// A prefix of the key this long is as good as the key to whoever reads the
// log, so one that a cut answer quotes at its end goes too.
constexpr std::size_t kShortestTellingPrefix = 8;

// Every way a provider or a parser writes one character of the key: as
// typed, JSON-escaped ("\/", "\"", "\u002f"), URL-encoded in either case
// of hex, and the form-encoded blank.
std::vector<std::string> spellingsOf(char c) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  std::vector<std::string> spellings = {std::string(1, c)};
  for (const char* hex : {kUpper, kLower}) {
    spellings.push_back({'%', hex[byte >> 4], hex[byte & 0xF]});
    if (byte < 0x80) spellings.push_back({'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]});
  }
  if (c == '/' || c == '"' || c == '\\') spellings.push_back({'\\', c});
  if (c == ' ') spellings.emplace_back("+");
  return spellings;
}

// Where a quoted tail may end: the end of the text or a closing quote.
bool endsTail(std::string_view text, std::size_t at) {
  return at == text.size() || text[at] == '\'' || text[at] == '"';
}

// How far from `start` a copy of the key reaches: to its end when the whole
// key is there, or to the end of a quoted tail that holds a telling prefix
// (its last character possibly cut inside its escape); npos when neither.
std::size_t keyCopyEnd(std::string_view text, std::size_t start, const std::vector<std::vector<std::string>>& key) {
  std::vector<std::size_t> reached = {start};
  std::size_t tailEnd = std::string_view::npos;
  for (std::size_t matched = 0; matched < key.size(); ++matched) {
    std::vector<std::size_t> next;
    for (const std::size_t at : reached) {
      for (const std::string& spelling : key[matched]) {
        if (text.compare(at, spelling.size(), spelling) == 0) next.push_back(at + spelling.size());
        if (matched < kShortestTellingPrefix) continue;
        for (std::size_t cut = 0; cut < spelling.size() && at + cut <= text.size(); ++cut) {
          if (cut > 0 && text[at + cut - 1] != spelling[cut - 1]) break;
          if (endsTail(text, at + cut) && (tailEnd == std::string_view::npos || at + cut > tailEnd)) {
            tailEnd = at + cut;
          }
        }
      }
    }
    if (next.empty()) return tailEnd;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    reached = std::move(next);
  }
  return reached.back();
}

}  // namespace

std::string withoutKey(std::string text, std::string_view key) {
  if (key.empty()) return text;
  std::vector<std::vector<std::string>> spellings;
  for (const char c : key) spellings.push_back(spellingsOf(c));
  // One pass that never looks at what it wrote, so a key inside "***" is
  // replaced once.
  std::string out;
  out.reserve(text.size());
  const auto mayStartCopy = [&](char c) { return c == key[0] || c == '%' || c == '\\' || c == '+'; };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = mayStartCopy(text[at]) ? keyCopyEnd(text, at, spellings) : std::string_view::npos;
    if (end == std::string_view::npos || end == at) {
      out += text[at++];
    } else {
      out += "***";
      at = end;
    }
  }
  return out;
}

}  // namespace velquarin::stt
