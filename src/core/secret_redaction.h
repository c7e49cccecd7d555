// Secrets kept out of what the program writes for people to read. An API
// key reaches the log in the shapes providers and parsers echo it back in:
// whole or cut short ("sk-proj-abcd..."), as a preview of its ends, wrapped
// over lines, upper-cased, escaped, URL-encoded, base64-encoded (also inside
// HTTP Basic credentials). Every log line (and so every line copied to
// standard error), every row of the diagnostics files and the tray's tooltip
// pass through redactSecrets(), so a secret registered once is kept out of
// all of them, whichever part of the program echoes it.
#pragma once

#include <string>
#include <string_view>

namespace velquarin::core {

// What stands where a secret was.
inline constexpr std::string_view kRedactedMark = "***";

// A run this long of a secret's characters gives too much of it away, so it
// goes wherever it starts or ends; a shorter secret goes only whole.
inline constexpr std::size_t kTellingRunLength = 8;

// `text` with every copy of `secret` and every run of kTellingRunLength or
// more of its characters replaced by kRedactedMark, matched
//   - in any letter case;
//   - with each character as typed, JSON-escaped ("\/", "\u002f", escaped
//     once more by the log), URL-encoded in either case of hex, or a blank
//     as "+";
//   - across line breaks, raw or written as "\n" or "\r";
//   - in the secret's base64 forms (standard and URL-safe alphabet, at any
//     alignment, so also as part of "user:secret" encoded whole).
// An escape cut short right after such a run, at the end of the text or
// before a quote, goes with it.
std::string withoutSecret(std::string_view text, std::string_view secret);

// Adds a secret (an API key, a proxy password) to those redactSecrets()
// removes, for the rest of the process. An empty secret, or one shorter than
// kShortestRegisteredSecret, is ignored: masking every such short run of
// ordinary text would leave the log unreadable and protect nothing.
void registerSecret(std::string_view secret);
inline constexpr std::size_t kShortestRegisteredSecret = 4;

// `text` with every registered secret removed as withoutSecret() does.
std::string redactSecrets(std::string_view text);

}  // namespace velquarin::core
