/*
 * Parses RIFF WAVE files, read whole into memory, into float samples. Both readers check the
 * RIFF/WAVE header, then walk the chunks from byte 12 using little-endian sizes and an even-length
 * padding rule. They return at the first data chunk that follows a usable format chunk. readWav
 * takes 16-bit PCM or 32-bit float, including the extensible tag, at any channel count.
 * readWavFile takes only 16-bit PCM mono.
 */
#include "support/wav_reader.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace velquarin::test {
namespace {

// The top byte is widened to 32 bits before its shift so that it cannot land in an int's sign bit.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

WavAudio readWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path.string());
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto fail = [&](const char* why) { return std::runtime_error(path.string() + ": " + why); };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw fail("not a RIFF WAVE file");
  }
  int format = 0;
  int bits = 0;
  WavAudio audio;
  bool haveFormat = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + at;
    const std::uint32_t size = le32(chunk + 4);
    const std::size_t body = at + 8;
    // A declared size may not exceed the bytes left after the chunk header, which keeps every
    // later read inside the buffer.
    if (size > bytes.size() - body) {
      throw fail("chunk runs past the end of the file");
    }
    // A format chunk shorter than 16 bytes is skipped as unknown, and a later format chunk
    // overrides an earlier one.
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      format = le16(bytes.data() + body);
      audio.channels = le16(bytes.data() + body + 2);
      audio.rate = static_cast<int>(le32(bytes.data() + body + 4));
      bits = le16(bytes.data() + body + 14);
      // The 26-byte minimum keeps the sub-format code inside the chunk; that code is then tested
      // as 1 or 3, as for a plain header.
      if (format == 0xFFFE && size >= 26) {
        format = le16(bytes.data() + body + 24);  // the sub-format's first two bytes
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat || audio.channels <= 0) {
        throw fail("data chunk before a usable format chunk");
      }
      const unsigned char* data = bytes.data() + body;
      if (format == 1 && bits == 16) {
        // An odd trailing byte is dropped, and dividing by 32768 maps -32768 to -1.0 and 32767 to
        // about 0.99997.
        audio.samples.resize(size / 2);
        for (std::size_t i = 0; i < audio.samples.size(); ++i) {
          audio.samples[i] = static_cast<std::int16_t>(le16(data + 2 * i)) / 32768.0f;
        }
      } else if (format == 3 && bits == 32) {
        audio.samples.resize(size / 4);
        for (std::size_t i = 0; i < audio.samples.size(); ++i) {
          // Float samples are copied bit for bit from the little-endian word, with no scaling and
          // no range check.
          const std::uint32_t word = le32(data + 4 * i);
          std::memcpy(&audio.samples[i], &word, sizeof word);
        }
      } else {
        throw fail("only 16-bit PCM and 32-bit float are read");
      }
      return audio;
    }
    // Odd-sized chunks carry one pad byte: a 7-byte chunk at 12 puts the next header at 12 + 8 + 7
    // + 1 = 28.
    at = body + size + (size & 1);
  }
  throw fail("no data chunk");
}


namespace {

std::uint32_t u32At(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t u16At(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

WavData readWavFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error("not a WAV file: " + path.string());
  }
  WavData wav;
  bool haveFormat = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32At(bytes, at + 4);
    const std::size_t body = at + 8;
    if (size > bytes.size() - body) throw std::runtime_error("truncated WAV chunk in " + path.string());
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      // The format tag, channel count and bit depth must be 1, 1 and 16; any other format chunk,
      // including the extensible form, throws at once.
      if (u16At(bytes, body) != 1 || u16At(bytes, body + 2) != 1 || u16At(bytes, body + 14) != 16) {
        throw std::runtime_error("only 16-bit PCM mono WAV is supported: " + path.string());
      }
      wav.sampleRate = u32At(bytes, body + 4);
      haveFormat = true;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && haveFormat) {
      wav.samples.resize(size / 2);
      for (std::size_t i = 0; i < wav.samples.size(); ++i) {
        wav.samples[i] = static_cast<float>(static_cast<std::int16_t>(u16At(bytes, body + 2 * i))) / 32768.0f;
      }
      return wav;
    }
    at = body + size + (size & 1u);
  }
  throw std::runtime_error("no audio data in " + path.string());
}

}  // namespace velquarin::test
