// Reads the WAV files that tests feed to the program: 16-bit PCM or 32-bit
// float, any rate and channel count.
#pragma once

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

}  // namespace velquarin::test
