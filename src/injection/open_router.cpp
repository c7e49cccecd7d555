/*
 * Builds OpenRouter's chat-completions request (URL, headers, JSON body) and reduces its answer to
 * one line of text. judgeRewrite decides whether that text may replace what was typed, and the
 * model list is parsed and sorted for display. Both reply parsers go through parseJsonLenient,
 * which never throws, and read fields with jsonStringMember, which yields empty text for anything
 * of the wrong shape, so malformed answers end up as empty results.
 */
#include "injection/open_router.h"

#include <algorithm>
#include <unordered_set>

#include "core/secret_redaction.h"
#include "core/text.h"

namespace velquarin::injection {
namespace {

using nlohmann::json;

// Folds ASCII only; bytes of 0x80 and above pass through, so UTF-8 labels compare by their raw
// bytes.
unsigned char foldAsciiCase(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// A strict weak ordering for std::sort: folded label, then id. "alpha" sorts before "Beta" because
// 'a' < 'b' after folding, whereas plain byte order would put 'B' (0x42) first.
bool labelLess(const OpenRouterModel& a, const OpenRouterModel& b) {
  const auto folded = [](char x, char y) {
    return foldAsciiCase(static_cast<unsigned char>(x)) < foldAsciiCase(static_cast<unsigned char>(y));
  };
  if (std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end(), folded)) {
    return true;
  }
  // Neither label is less than the other, so the labels are equal under folding.
  if (std::lexicographical_compare(b.label.begin(), b.label.end(), a.label.begin(), a.label.end(), folded)) {
    return false;
  }
  // Equal under folding: plain byte order of the ids.
  return std::lexicographical_compare(a.id.begin(), a.id.end(), b.id.begin(), b.id.end(), [](char x, char y) {
    // Casting to unsigned char makes bytes above 0x7F sort after ASCII even where char is signed.
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

bool holdsLineBreak(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

}  // namespace

const std::string_view defaultRewriteInstruction =
    "You are a dictation corrector. Rewrite the user's sentence so it reads correctly: fix punctuation, "
    "capitalisation, agreement and obvious mis-hearings. Keep the meaning, the language and the register "
    "exactly as they are. Do not answer the sentence, do not comment on it, do not add or remove information. "
    "Reply with the corrected sentence alone, on one line, and nothing else.";

std::string openRouterChatUrl() { return "https://" + std::string(kOpenRouterHost) + "/api/v1/chat/completions"; }

std::string openRouterModelsUrl() { return "https://" + std::string(kOpenRouterHost) + "/api/v1/models"; }

std::vector<std::string> openRouterHeaders(const core::RewriteSettings& settings) {
  // The key is registered with core::registerSecret before it is copied into the header text.
  core::registerSecret(settings.apiKey);
  return {"Authorization: Bearer " + settings.apiKey, "HTTP-Referer: " + std::string(kVelquarinWebAddress),
          "X-Title: Velquarin"};
}

std::string buildRewriteBody(const core::RewriteSettings& settings, const RewriteRequest& request) {
  // An empty custom instruction falls back to the built-in one.
  const std::string system =
      settings.instruction.empty() ? std::string(defaultRewriteInstruction) : settings.instruction;
  std::string user;
  // The user message has optional labelled lines and the sentence last. With language "en" and no
  // app or context it reads "Language: en\nSentence to correct:\n" followed by the text.
  if (!request.language.empty()) user += "Language: " + request.language + "\n";
  if (!request.appName.empty()) user += "Application: " + request.appName + "\n";
  if (!request.priorContext.empty()) {
    user += "Already written in this window (do not repeat or rewrite it):\n" + request.priorContext + "\n";
  }
  user += "Sentence to correct:\n" + request.text;

  json body = json::object();
  body["model"] = settings.model;
  body["temperature"] = 0;
  body["messages"] =
      json::array({json{{"role", "system"}, {"content", system}}, json{{"role", "user"}, {"content", user}}});
  return body.dump();
}

json parseJsonLenient(std::string_view text) {
  // With exceptions off and no callback, invalid input yields a discarded value instead of
  // throwing.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Only unparsable text becomes an empty object; valid JSON that is not an object passes through,
  // which is why callers still check is_object.
  if (value.is_discarded()) return json::object();
  return value;
}

std::string jsonStringMember(const json& value, std::string_view name) {
  if (!value.is_object()) return {};
  const auto member = value.find(name);
  if (member == value.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

std::string stripMatchingQuotes(std::string_view text) {
  // Text shorter than two characters cannot hold a pair of quotes.
  if (text.size() < 2) return std::string(text);
  const char first = text.front();
  if ((first == '"' || first == '\'') && text.back() == first) {
    const std::string_view inner = text.substr(1, text.size() - 2);
    // "\"hi\"" becomes hi, but "\"a\" or \"b\"" keeps its quotes because the inner text holds the
    // same quote.
    if (inner.find(first) == std::string_view::npos) return std::string(inner);
  }
  return std::string(text);
}

std::string parseRewriteReply(std::string_view body) {
  const json value = parseJsonLenient(body);
  if (!value.is_object()) return {};
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) return {};
  const json& first = choices->front();
  if (!first.is_object()) return {};
  const auto message = first.find("message");
  // message is not checked for being an object here; jsonStringMember returns empty text for a
  // non-object.
  if (message == first.end()) return {};
  const std::string content = jsonStringMember(*message, "content");
  // Trimming first lets quotes behind outer whitespace be seen; trimming again removes spaces that
  // were inside the quotes.
  return core::trimWhitespace(stripMatchingQuotes(core::trimWhitespace(content)));
}

RewriteVerdict judgeRewrite(std::string_view typed, std::string_view reply) {
  // The order of checks decides which verdict a reply gets: a reply with a line feed is judged
  // multiline, never controlCharacter.
  if (reply.empty()) return RewriteVerdict::empty;
  if (holdsLineBreak(reply)) return RewriteVerdict::multiline;
  if (core::holdsControlCharacter(reply)) return RewriteVerdict::controlCharacter;
  // Sizes are in bytes, and the product is truncated. Example: a 50-byte typed text allows 80 + 24
  // = 104 bytes.
  const auto limit = static_cast<std::size_t>(static_cast<double>(typed.size()) * 1.6) + 24;
  if (reply.size() > limit) return RewriteVerdict::tooLong;
  // Byte-for-byte equality; a change in case or spacing counts as a change.
  if (reply == typed) return RewriteVerdict::unchanged;
  return RewriteVerdict::accepted;
}

std::string_view rewriteVerdictName(RewriteVerdict verdict) {
  switch (verdict) {
    case RewriteVerdict::empty: return "empty";
    case RewriteVerdict::multiline: return "multiline";
    case RewriteVerdict::tooLong: return "too long";
    case RewriteVerdict::unchanged: return "unchanged";
    case RewriteVerdict::controlCharacter: return "control character";
    // The default branch covers accepted and any value outside the enumeration.
    default: return "accepted";
  }
}

std::vector<OpenRouterModel> parseOpenRouterModels(std::string_view body) {
  const json value = parseJsonLenient(body);
  std::vector<OpenRouterModel> models;
  if (!value.is_object()) return models;
  const auto data = value.find("data");
  if (data == value.end() || !data->is_array()) return models;
  std::unordered_set<std::string> seen;
  for (const json& entry : *data) {
    std::string id = jsonStringMember(entry, "id");
    // Entries without a string id are skipped, and a repeated id keeps its first entry.
    if (id.empty() || !seen.insert(id).second) continue;
    std::string label = jsonStringMember(entry, "name");
    // A missing or empty name falls back to the id.
    if (label.empty()) label = id;
    models.push_back({std::move(id), std::move(label)});
  }
  std::sort(models.begin(), models.end(), labelLess);
  return models;
}

}  // namespace velquarin::injection
