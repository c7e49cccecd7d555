// Reads the WAV files that tests feed to the program: 16-bit PCM or 32-bit
// float, any rate and channel count (readWav); and 16-bit PCM mono test
// recordings (readWavFile).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velquarin::test {

struct WavAudio {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1 to 1
};

// Throws std::runtime_error when the file cannot be read or is not such a WAV.
WavAudio readWav(const std::filesystem::path& path);

struct WavData {
  std::uint32_t sampleRate = 0;
  std::vector<float> samples;
};

// Walks the RIFF chunks to "fmt " and "data"; throws std::runtime_error for
// anything but 16-bit PCM mono.
WavData readWavFile(const std::filesystem::path& path);

}  // namespace velquarin::test
