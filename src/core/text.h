// UTF-8 <-> UTF-16 conversion, locale-independent case mapping, and trimming.
//
// Text is UTF-8 throughout the program. UTF-16 (std::u16string) is used only
// where a count of UTF-16 units matters. Malformed input never fails: each
// invalid UTF-8 sequence and each unpaired surrogate becomes U+FFFD, and
// nothing reads past the end of the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquarin::core {

std::u16string toWide(std::string_view text);
std::string toUtf8(std::u16string_view text);

enum class CaseMapping { Lower, Upper };

// Per-code-point simple case mapping from the Unicode character database, the
// same on every machine whatever the process locale (no Turkish dotless i).
std::string mapCaseUtf8(std::string_view text, CaseMapping mapping);
std::string toLowerUtf8(std::string_view text);
std::string toUpperUtf8(std::string_view text);

// UTF-16 units the text takes: a character outside the BMP counts 2.
std::size_t utf16Length(std::string_view text);

// Characters (code points) in the text; an invalid sequence counts as the
// U+FFFD characters it decodes to. This is what one BackSpace removes on X11.
std::size_t codePointCount(std::string_view text);

// The text without blanks, tabs, CR and LF at either end. Other whitespace
// (non-breaking space, form feed, vertical tab) stays.
std::string trimWhitespace(std::string_view text);

// A blank or a tab: what C's isblank() takes in the C locale, whatever the
// process locale.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// True when the text holds a C0 control (tabs and line breaks included), DEL,
// or a C1 control (U+0080 to U+009F): none belongs in a key, a header value or
// text typed for the user, and a line break would end a request header.
bool holdsControlCharacter(std::string_view text);

// Decodes one code point at `pos`, advancing it; an invalid sequence gives
// U+FFFD and advances past its longest valid prefix (at least one byte).
char32_t decodeUtf8(std::string_view text, std::size_t& pos);
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace velquarin::core
