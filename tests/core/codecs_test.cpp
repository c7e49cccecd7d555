/*
 * Tests the codec helpers against fixed numbers and one outside tool: WAV headers and 16-bit PCM
 * conversion (checked by sox), base64 against the RFC 4648 vectors and malformed text, linear
 * resampling lengths and pitch, comma-list splitting and URL encoding.
 */
#include "core/codecs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "support/test_data.h"

namespace velquarin::core {
namespace {

// Walks the four bytes from the last to the first, shifting each in, so byte at+3 ends up most
// significant; bytes 80 3E 00 00 give 0x3E80 = 16000.
std::uint32_t readLittleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int k = 3; k >= 0; --k) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
  }
  return value;
}

// Each byte goes through unsigned char first so that a high byte such as 0xFF is not sign-extended
// before the OR; the final cast makes 0xFFFF read as -1.
std::int16_t sampleAt(const std::string& pcm, std::size_t index) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * index]) |
                                   (static_cast<unsigned char>(pcm[2 * index + 1]) << 8));
}

// Returns the command's whole standard output, or an empty string if the pipe cannot open, so a
// missing tool fails the comparison instead of the test crashing.
std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  pclose(pipe);
  return output;
}

TEST(WavTest, HeaderLayout) {
  const std::string empty = floatToWav(nullptr, 0);
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its own 8-byte header: 44 - 8 = 36 when there are no
  // samples.
  EXPECT_EQ(readLittleEndian32(empty, 4), 36u);
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(readLittleEndian32(empty, 24), 16000u);
  EXPECT_EQ(empty.substr(36, 4), "data");
  EXPECT_EQ(readLittleEndian32(empty, 40), 0u);

  const std::vector<float> second(16000, 0.25f);
  const std::string wav = floatToWav(second.data(), second.size());
  // 16000 samples of 2 bytes plus the 44-byte header give 32044; the byte rate at offset 28, 16000
  // × 2 = 32000, confirms mono 16-bit.
  EXPECT_EQ(wav.size(), 32044u);
  EXPECT_EQ(readLittleEndian32(wav, 28), 32000u);
}

TEST(WavTest, SamplesAreClampedAndTruncated) {
  const std::vector<float> samples = {1.5f, -1.5f, 0.5f, -0.00001f, 1.0f, -1.0f, 0.99999f, NAN};
  const std::string pcm = floatToPcm16(samples.data(), samples.size());
  // Samples are scaled by 32767 and truncated toward zero: 0.5 gives 16383.5, then 16383; 0.99999
  // gives 32766; -0.00001 gives 0. Values outside ±1 clamp to ±32767, and NaN comes out as 32767.
  const std::vector<int> expected = {32767, -32767, 16383, 0, 32767, -32767, 32766, 32767};
  ASSERT_EQ(pcm.size(), 2 * samples.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sampleAt(pcm, i), expected[i]) << "sample " << i;
  }
}

TEST(WavTest, SoxReadsTheFile) {
  test::TempDir dir;
  const auto path = dir.path() / "clip.wav";
  std::vector<float> samples(8000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0);
  }
  {
    std::ofstream out(path, std::ios::binary);
    const std::string wav = floatToWav(samples.data(), samples.size());
    out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  }
  // Single quotes keep the path one word for the shell.
  const std::string file = "'" + path.string() + "'";
  EXPECT_EQ(runCommand("soxi -r " + file), "16000\n");
  EXPECT_EQ(runCommand("soxi -c " + file), "1\n");
  EXPECT_EQ(runCommand("soxi -s " + file), "8000\n");
  EXPECT_EQ(runCommand("soxi -b " + file), "16\n");
  // sox decodes every sample: the peak it reports is the written amplitude.
  const std::string stats = runCommand("sox " + file + " -n stat 2>&1");
  // A prefix match lets the peak sit just under 0.5, since truncation only lowers the samples'
  // magnitude.
  EXPECT_NE(stats.find("Maximum amplitude:     0.49"), std::string::npos) << stats;
}

TEST(Base64Test, Rfc4648Vectors) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},  {"ab", "YWI="},      {"a", "YQ=="},
      {std::string("\xFF\xFE\x00\x7F", 4), "//4Afw=="},
  };
  // clang-format on
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain) << encoded;
  }
}

TEST(Base64Test, DecoderRejectsMalformedText) {
  // In order: a length not a multiple of four, three pads, text after padding, a character outside
  // the alphabet, a pad inside the data, a trailing newline, and padding alone.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm=v", "Zm9v\n", "===="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST(ResampleTest, LengthsAndEdges) {
  std::vector<float> ramp(512);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const auto up = resampleLinear(ramp.data(), ramp.size(), 16000, 24000);
  // 511 input steps × 1.5 = 766.5 steps, giving 767 outputs; the last output, 766 × 16000 / 24000
  // = 510.667 into the ramp, is the ramp's own value there.
  ASSERT_EQ(up.size(), 767u);
  EXPECT_EQ(up.front(), 0.0f);
  EXPECT_NEAR(up.back(), 510.6667f, 1e-3);

  const float one = 0.3f;
  // One sample stays one sample at any ratio, a zero or negative rate gives nothing, and equal
  // rates return the input as it was.
  EXPECT_EQ(resampleLinear(&one, 1, 48000, 16000).size(), 1u);
  EXPECT_EQ(resampleLinear(&one, 1, 16000, 44100).size(), 1u);
  EXPECT_TRUE(resampleLinear(&one, 1, 16000, 0).empty());
  EXPECT_TRUE(resampleLinear(&one, 1, -1, 16000).empty());
  EXPECT_TRUE(resampleLinear(ramp.data(), 0, 48000, 16000).empty());
  EXPECT_EQ(resampleLinear(ramp.data(), ramp.size(), 16000, 16000), ramp);
}

// Counts rising zero crossings to estimate a tone's frequency.
double estimateFrequency(const std::vector<float>& signal, double rate) {
  int crossings = 0;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 1; i < signal.size(); ++i) {
    if (signal[i - 1] < 0.0f && signal[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // The crossings minus one full periods span last - first samples, so rate over the samples per
  // period is the frequency.
  return (crossings - 1) * rate / static_cast<double>(last - first);
}

TEST(ResampleTest, KeepsASineFrequency) {
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{48000, 16000}, {44100, 16000}, {16000, 24000}}) {
    // One second of tone at the source rate gives roughly 440 rising crossings, enough for the 1
    // Hz tolerance.
    std::vector<float> tone(static_cast<std::size_t>(from));
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / from);
    }
    const auto out = resampleLinear(tone.data(), tone.size(), from, to);
    EXPECT_NEAR(estimateFrequency(out, to), 440.0, 1.0) << from << " -> " << to;
  }
}

TEST(CommaListTest, SplitsTrimsAndDropsEmptyPieces) {
  using List = std::vector<std::string>;
  EXPECT_EQ(splitCommaList(" a, b ,, c ,"), (List{"a", "b", "c"}));
  EXPECT_EQ(splitCommaList(""), List{});
  EXPECT_EQ(splitCommaList(" , "), List{});
  EXPECT_EQ(splitCommaList("one"), List{"one"});
  // Tabs and spaces at a piece's ends are trimmed, but a newline inside a piece stays.
  EXPECT_EQ(splitCommaList("\ta\t,x\ny"), (List{"a", "x\ny"}));
}

TEST(UrlEncodeTest, KeepsExactlyTheUnreservedBytesAndColon) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    // Only ASCII letters and digits count as alphanumeric here; bytes 128 and up are always
    // encoded.
    const bool unreserved = std::isalnum(byte) != 0 && byte < 128;
    const bool kept = unreserved || byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == ':';
    if (kept) {
      EXPECT_EQ(urlEncode(one), one) << byte;
    } else {
      char expected[4];
      // Gives a percent sign and two uppercase hex digits, as 47 gives %2F.
      std::snprintf(expected, sizeof expected, "%%%02X", byte);
      EXPECT_EQ(urlEncode(one), expected) << byte;
    }
  }
  EXPECT_EQ(urlEncode("a b/c:d"), "a%20b%2Fc:d");
  // Multibyte UTF-8 is encoded byte by byte: é is the two bytes C3 A9.
  EXPECT_EQ(urlEncode("é"), "%C3%A9");
}

}  // namespace
}  // namespace velquarin::core
