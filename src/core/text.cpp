/*
 * UTF-8 helpers built on one decoder. decodeUtf8 reads one code point at pos and advances pos,
 * turning each bad or cut sequence into U+FFFD, and appendUtf8 encodes one code point. toWide, the
 * case mappers, utf16Length and codePointCount all loop over decodeUtf8, so they agree on how
 * malformed bytes are counted. trimWhitespace and holdsControlCharacter work on raw bytes.
 */
#include "core/text.h"

#include <unicode/uchar.h>

namespace velquarin::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Needs pos < text.size(). pos always moves forward by at least one byte, so callers' loops end.
char32_t decodeUtf8(std::string_view text, std::size_t& pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF, so that a bad sequence is cut at its first bad byte.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    // ED A0 to ED BF would encode the surrogates U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    // F4 90 and above would exceed U+10FFFF; F0 with a second byte below 90 would be overlong.
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return kReplacement;
    }
    const unsigned char byte = byteAt(i);
    const bool inRange = k == 1 ? (byte >= low && byte <= high) : isContinuation(byte);
    if (!inRange) {
      // The bad byte is left unconsumed, so it starts the next decode.
      pos = i;
      return kReplacement;
    }
    // Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (byte & 0x3F);
  }
  pos = i;
  return value;
}

void appendUtf8(std::string& out, char32_t cp) {
  // Out-of-range and surrogate values cannot be encoded, so they become U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = kReplacement;
  }
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string toWide(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = decodeUtf8(text, pos);
    // Example: U+1F600 gives v = 0xF600, so 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      wide += static_cast<char16_t>(0xD800 + (v >> 10));
      wide += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      wide += static_cast<char16_t>(cp);
    }
  }
  return wide;
}

std::string toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // Only a high surrogate followed directly by a low one forms a pair.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const char32_t cp =
          0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      appendUtf8(out, cp);
      ++i;
    } else {
      // A lone surrogate turns into U+FFFD inside appendUtf8.
      appendUtf8(out, unit);
    }
  }
  return out;
}

std::string mapCaseUtf8(std::string_view text, CaseMapping mapping) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = decodeUtf8(text, pos);
    // ICU's simple one-to-one mappings, so each code point stays one code point; a code point with
    // no mapping comes back unchanged.
    const UChar32 mapped =
        mapping == CaseMapping::Lower ? u_tolower(static_cast<UChar32>(cp)) : u_toupper(static_cast<UChar32>(cp));
    appendUtf8(out, static_cast<char32_t>(mapped));
  }
  return out;
}

std::string toLowerUtf8(std::string_view text) { return mapCaseUtf8(text, CaseMapping::Lower); }
std::string toUpperUtf8(std::string_view text) { return mapCaseUtf8(text, CaseMapping::Upper); }

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // A malformed sequence counts as the single unit of the U+FFFD it decodes to.
    units += decodeUtf8(text, pos) >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    decodeUtf8(text, pos);
  }
  return count;
}

std::string trimWhitespace(std::string_view text) {
  // Only ASCII blank, tab, CR and LF are trimmed; empty or all-whitespace text gives an empty
  // string.
  constexpr std::string_view kTrimmed = " \t\r\n";
  const auto first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kTrimmed);
  return std::string(text.substr(first, last - first + 1));
}

bool holdsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL, tested per byte; UTF-8 continuation bytes are all 0x80 or above, so
    // they never match.
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace velquarin::core
