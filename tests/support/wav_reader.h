// Reads a 16-bit PCM mono WAV file (the test recordings) into floats in [-1, 1).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velquarin::test {

struct WavData {
  std::uint32_t sampleRate = 0;
  std::vector<float> samples;
};

// Walks the RIFF chunks to "fmt " and "data"; throws std::runtime_error for
// anything but 16-bit PCM mono.
WavData readWavFile(const std::filesystem::path& path);

}  // namespace velquarin::test
