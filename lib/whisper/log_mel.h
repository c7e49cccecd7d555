// Whisper's log-mel front end: 25 ms periodic-Hann frames every 10 ms over the
// audio followed by 30 s of silence, power spectrum, the model's mel filters,
// log10, clamped to 8 below the maximum and scaled to (v + 4) / 4.
#pragma once

#include <cstdint>
#include <vector>

namespace velquarin::whisper {

struct LogMel {
  int32_t nMel = 0;
  int32_t nLen = 0;         // frames held, the 30 s padding included
  int32_t nLenOrg = 0;      // frames that cover the audio itself
  std::vector<float> data;  // nMel rows of nLen frames
};

// The 200 positions before the audio: ggml files' front end reflects what
// audio there is (up to 200 samples); the CTranslate2 engine's reflects only
// audio longer than 200 samples and leaves a shorter clip's start silent.
enum class StartPadding { ReflectAvailable, ZerosUnlessLonger };

// filters: nMel rows of 201 FFT bins. nThreads bounds the matrix products.
LogMel computeLogMel(const float* samples, int32_t nSamples, const std::vector<float>& filters, int32_t nMel,
                     int32_t nThreads, StartPadding start = StartPadding::ReflectAvailable);

}  // namespace velquarin::whisper
