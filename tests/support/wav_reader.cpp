#include "support/wav_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace velquarin::test {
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
