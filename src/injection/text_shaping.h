// Shaping of a transcript into the text that is typed: characters the user
// wants removed, whitespace folded to single blanks, and an optional case.
//
// Pure functions on UTF-8 text; they keep no state and are safe on any thread.
// The application shapes in the order removeTypedChars, collapseWhitespace,
// applyTypedCase (shapeTypedText does exactly that), so removal matches the
// text as the engine wrote it and a removed lone character leaves one blank.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace velquarin::injection {

enum class TypedCase : int { none = 0, upper = 1, lower = 2 };

// Exactly "upper" or "lower" (case-sensitive, untrimmed); anything else is none.
TypedCase parseTypedCase(std::string_view text);
// "upper", "lower", or "none" for any other value.
std::string_view typedCaseName(TypedCase typedCase);
std::string applyTypedCase(std::string_view text, TypedCase typedCase);

// The distinct characters of `typedRemove`, each cut by its lead byte alone
// (so a stray or truncated sequence is a member of its own).
using RemovalSet = std::set<std::string, std::less<>>;
RemovalSet removalSet(std::string_view typedRemove);
// The text without every character that is a member of removalSet(typedRemove),
// matched as exact bytes at character boundaries.
std::string removeTypedChars(std::string_view text, std::string_view typedRemove);
// Drops leading and trailing blanks, tabs, CR and LF and folds every run of
// them to one blank. Other spaces (no-break space, form feed) are ordinary.
std::string collapseWhitespace(std::string_view text);

// The three steps above, in the application's order, with the settings of
// one snapshot (the case name is parsed on every call).
std::string shapeTypedText(std::string_view text, const core::TextOutputSettings& settings);

// Byte length of the character that starts with `lead`, by the lead byte alone.
std::size_t leadByteLength(unsigned char lead);

}  // namespace velquarin::injection
