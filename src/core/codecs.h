// Pure conversions of the program's audio (mono float at 16 kHz) and texts into
// the forms files and providers take. None keeps state, logs or throws; a
// failure is an empty result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquarin::core {

// Appends the 44-byte header of a mono 16 kHz WAV file.
void writeWavHeader(std::string& out, std::uint16_t audioFormat, std::uint16_t bitsPerSample, std::uint32_t dataBytes);

// Each sample clamped to [-1, 1], times 32767, truncated: signed 16-bit little-endian.
std::string floatToPcm16(const float* samples, std::size_t count);

// A complete 16-bit PCM WAV file: header and samples.
std::string floatToWav(const float* samples, std::size_t count);

// RFC 4648 base64 with padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// The inverse of base64Encode; nullopt for any character outside the alphabet,
// a missing or misplaced "=", or a length that is not a multiple of four.
std::optional<std::string> base64Decode(std::string_view text);

// Linear interpolation from one rate to another; empty for no samples or a
// rate of zero or less, a copy for equal rates.
std::vector<float> resampleLinear(const float* samples, std::size_t count, std::int32_t fromRate, std::int32_t toRate);

// The non-empty pieces between commas, each trimmed of blanks and tabs.
std::vector<std::string> splitCommaList(std::string_view text);

// Numbers as text, with "." whatever the locale; neither can fail. NaN and the
// infinities come out as "nan", "inf" and "-inf".
// The shortest text that reads back as the very same value: 0.5 is "0.5",
// 0.1234567 is "0.1234567", 0.0000001 is "1e-07". A float is written as a
// float, so 0.35f is "0.35".
std::string shortestNumber(double value);
std::string shortestNumber(float value);
// Fixed notation with `decimals` (0 to 17) digits after the point, however
// large the value: 1e300 gives its 301 digits and the decimals.
std::string fixedNumber(double value, int decimals);

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", ".", "_", "~" and ":".
std::string urlEncode(std::string_view text);

}  // namespace velquarin::core
