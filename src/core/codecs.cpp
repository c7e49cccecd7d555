/*
 * Builds 16-bit mono WAV files from float samples, encodes and decodes base64, resamples by linear
 * interpolation, and writes comma lists, numbers and URL components as text. floatToWav chains
 * writeWavHeader and floatToPcm16, and both write multi-byte fields through the little-endian
 * appenders below. The two base64 functions share one alphabet, and the decode table is built from
 * it at compile time. No function keeps state between calls; bad input gives an empty vector or
 * nullopt.
 */
#include "core/codecs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/sample_rate.h"

namespace velquarin::core {
namespace {

// Low byte first, as every multi-byte field of a RIFF/WAV header is stored.
void appendLittleEndian16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void appendLittleEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, which base64Decode takes as an
// invalid character.
constexpr std::array<int, 256> makeBase64Values() {
  std::array<int, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  return values;
}
constexpr std::array<int, 256> kBase64Values = makeBase64Values();

}  // namespace

void writeWavHeader(std::string& out, std::uint16_t audioFormat, std::uint16_t bitsPerSample, std::uint32_t dataBytes) {
  constexpr std::uint16_t kChannels = 1;
  out += "RIFF";
  // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus the
  // data.
  appendLittleEndian32(out, dataBytes + 36);
  out += "WAVE";
  out += "fmt ";
  appendLittleEndian32(out, 16);
  appendLittleEndian16(out, audioFormat);
  appendLittleEndian16(out, kChannels);
  appendLittleEndian32(out, static_cast<std::uint32_t>(kSampleRate));
  // The byte rate is 16000 samples times bitsPerSample/8 bytes for one channel, so 16-bit audio
  // gives 2000 * 16 = 32000.
  appendLittleEndian32(out, static_cast<std::uint32_t>(bitsPerSample) * 2000u);
  appendLittleEndian16(out, static_cast<std::uint16_t>(bitsPerSample / 8));
  appendLittleEndian16(out, bitsPerSample);
  out += "data";
  appendLittleEndian32(out, dataBytes);
}

std::string floatToPcm16(const float* samples, std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const float x = samples[i];
    float v = x < 1.0f ? x : 1.0f;  // NaN fails the comparison and becomes 1.0
    v = v > -1.0f ? v : -1.0f;
    // Truncation toward zero means full scale maps to ±32767, never -32768, and 0.5 maps to 16383
    // (from 16383.5).
    const auto pcm = static_cast<std::int16_t>(std::trunc(static_cast<double>(v) * 32767.0));
    appendLittleEndian16(out, static_cast<std::uint16_t>(pcm));
  }
  return out;
}

std::string floatToWav(const float* samples, std::size_t count) {
  std::string out;
  out.reserve(44 + count * 2);
  writeWavHeader(out, 1, 16, static_cast<std::uint32_t>(count * 2));
  out += floatToPcm16(samples, count);
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Each full 3-byte group becomes four 6-bit indices; any 1 or 2 leftover bytes are handled after
  // the loop.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += kBase64Alphabet[(group >> 6) & 63];
    out += kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Example: "M" (0x4D) gives indices 19 and 16, so the output is "TQ==".
    const std::uint32_t group = at(i) << 16;
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8);
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += kBase64Alphabet[(group >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes this check and decodes to an empty string, not nullopt.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the end of the last group, and at most two.
        if (!last || k < 2) {
          return std::nullopt;
        }
        ++padding;
        // Each '=' still shifts the group by 6 so that the real bytes land at bits 16 and 8, just
        // as in an unpadded group.
        group <<= 6;
        continue;
      }
      if (padding > 0) {
        return std::nullopt;
      }
      const int value = kBase64Values[static_cast<unsigned char>(c)];
      if (value < 0) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    // Two '=' leave one real byte, and one '=' leaves two.
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::vector<float> resampleLinear(const float* samples, std::size_t count, std::int32_t fromRate, std::int32_t toRate) {
  if (count == 0 || fromRate <= 0 || toRate <= 0) {
    return {};
  }
  if (fromRate == toRate) {
    return std::vector<float>(samples, samples + count);
  }
  const double ratio = static_cast<double>(fromRate) / static_cast<double>(toRate);
  // Output positions step by `ratio` through the input and never pass index count-1. Example: 5
  // samples from 48000 to 16000 gives ratio 3 and trunc(4/3)+1 = 2 outputs, read at input
  // positions 0 and 3.
  const auto outCount = static_cast<std::size_t>(std::trunc(static_cast<double>(count - 1) / ratio)) + 1;
  std::vector<float> out(outCount);
  for (std::size_t i = 0; i < outCount; ++i) {
    const double p = static_cast<double>(i) * ratio;
    const auto k = static_cast<std::size_t>(p);
    const double f = p - static_cast<double>(k);
    const float a = samples[k];
    // When the position falls on the last input sample there is no right neighbour, so that sample
    // is used unchanged.
    const float b = k + 1 < count ? samples[k + 1] : a;
    const float difference = b - a;
    out[i] = static_cast<float>(static_cast<double>(difference) * f + static_cast<double>(a));
  }
  return out;
}

std::vector<std::string> splitCommaList(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // Using <= rather than < also visits the empty piece after a trailing comma. Empty text makes
  // one pass, finds nothing, and returns an empty list.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view piece = text.substr(start, end - start);
    const auto first = piece.find_first_not_of(" \t");
    // A piece made only of blanks is dropped, so "a, ,b," yields {"a", "b"}.
    if (first != std::string_view::npos) {
      const auto last = piece.find_last_not_of(" \t");
      items.emplace_back(piece.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return items;
}

std::string shortestNumber(double value) {
  char text[32];  // the longest shortest form, "-2.2250738585072014e-308", fits
  // to_chars with no format writes the shortest round-trip form, and the text is cut at the
  // returned end pointer.
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string shortestNumber(float value) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string fixedNumber(double value, int decimals) {
  // Limiting decimals to 17 keeps the output within the buffer sized below.
  decimals = std::clamp(decimals, 0, 17);
  // A sign, the 309 digits of the largest double, the point and the decimals.
  char text[1 + std::numeric_limits<double>::max_exponent10 + 1 + 1 + 17];
  return std::string(text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr);
}

std::string urlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // These are the RFC 3986 unreserved characters plus ':'. Any other byte, multi-byte UTF-8
    // included, becomes %XX with uppercase hex, so a space becomes "%20".
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == ':';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace velquarin::core
