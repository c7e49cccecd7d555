// The wire side of the rewrite: OpenRouter's chat-completions request, the
// reading of its answer, the judgement of whether a correction may replace
// what was typed, and the model list the text output dialog offers.
// Pure functions; the Rewriter and the dialog make the requests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "injection/rewrite_request.h"

namespace velquarin::injection {

extern const std::string_view defaultRewriteInstruction;

// The service's host and the program's public address sent as HTTP-Referer.
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kVelquarinWebAddress = "https://velquarin.app";

enum class RewriteVerdict : int {
  accepted = 0,
  empty = 1,
  multiline = 2,  // holds a line feed or a carriage return
  tooLong = 3,
  unchanged = 4,
  // Holds another control character (tab, escape, C1 controls): typing it
  // would press keys or start terminal sequences in the user's window.
  controlCharacter = 5,
};

struct OpenRouterModel {
  std::string id;     // stored in RewriteSettings::model, sent as "model"
  std::string label;  // shown in the dialog
};

std::string openRouterChatUrl();
std::string openRouterModelsUrl();

// "Authorization: Bearer <key>", "HTTP-Referer: <address>", "X-Title: Velquarin".
std::vector<std::string> openRouterHeaders(const core::RewriteSettings& settings);

// Compact JSON with members in key order; non-ASCII stays UTF-8. Throws
// nlohmann::json::type_error when a text is not valid UTF-8.
std::string buildRewriteBody(const core::RewriteSettings& settings, const RewriteRequest& request);

// The first choice's message content, trimmed and without one pair of
// enclosing quotes; empty for anything unexpected.
std::string parseRewriteReply(std::string_view body);

// `typed` is the request's text, shaped, without prefix and suffix.
RewriteVerdict judgeRewrite(std::string_view typed, std::string_view reply);
// Log name of a verdict; a value outside the enumeration gives "accepted".
std::string_view rewriteVerdictName(RewriteVerdict verdict);

// Models by label (ASCII case folded, then by id); the first of a repeated id wins.
std::vector<OpenRouterModel> parseOpenRouterModels(std::string_view body);

// The parsed value, or an empty object when the text is not strict JSON.
nlohmann::json parseJsonLenient(std::string_view text);
// Without one pair of enclosing " or ', unless that quote also occurs inside.
std::string stripMatchingQuotes(std::string_view text);
// The member's text; empty when `value` is no object or the member is missing
// or not a string.
std::string jsonStringMember(const nlohmann::json& value, std::string_view name);

}  // namespace velquarin::injection
