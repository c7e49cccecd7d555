/*
 * Converts between raw bytes and the byte-level alphabet through two tables built once on first
 * use: toCode maps each byte to its code point and toByte inverts it. Encoding writes each code
 * point as one or two UTF-8 bytes; decoding accepts only those forms and only code points inside
 * the alphabet.
 */
#include "whisper/byte_level.h"

#include <array>
#include <cstdint>

namespace velquarin::whisper {
namespace {

// 94 + 12 + 82 = 188 bytes show as themselves, which leaves the 68 that get codes from U+0100.
bool showsAsItself(unsigned b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE; }

struct Tables {
  std::array<char32_t, 256> toCode{};
  std::array<int16_t, 0x144> toByte{};  // code point -> byte, -1 outside the alphabet
};

const Tables& tables() {
  static const Tables t = [] {
    Tables result;
    result.toByte.fill(-1);
    char32_t next = 0x100;
    for (unsigned b = 0; b < 256; ++b) {
      // Non-showing bytes are numbered in byte order: bytes 0..0x20 take U+0100..U+0120, so the
      // space becomes U+0120.
      result.toCode[b] = showsAsItself(b) ? static_cast<char32_t>(b) : next++;
      result.toByte[result.toCode[b]] = static_cast<int16_t>(b);
    }
    return result;
  }();
  return t;
}

void appendCode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {  // the alphabet ends at U+0143: two bytes suffice
    // For example, U+0120 becomes 0xC4 0xA0.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string byteLevelEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendCode(out, tables().toCode[b]);
  return out;
}

bool byteLevelDecode(std::string_view text, std::string& bytes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    char32_t c;
    if (lead < 0x80) {
      c = lead;
      i += 1;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      c = (static_cast<char32_t>(lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      i += 2;
    } else {
      return false;
    }
    // toByte has 0x144 entries, so a code above U+0143 or one that no byte maps to fails the whole
    // decode.
    if (c >= tables().toByte.size() || tables().toByte[c] < 0) return false;
    out += static_cast<char>(tables().toByte[c]);
  }
  bytes = std::move(out);
  return true;
}

}  // namespace velquarin::whisper
