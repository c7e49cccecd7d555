// The CTranslate2 engine's feature front end: 16 kHz mono audio to the
// log-mel features a Whisper encoder takes, computed as Whisper's reference
// does (400-point periodic-Hann frames every 160 samples over the audio and
// 30 s of silence, power spectrum, Slaney mel filters, log10 floored 8 below
// the maximum, (v + 4) / 4). The filterbank is built in: 128 bands, the large-v3
// and turbo models' count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velquarin::stt {

struct MelFeatures {
  std::vector<float> data;  // band m, frame i at m * nLen + i
  std::int32_t nLen = 0;
};

// A filterbank blob: int32 nMel, int32 nFftBins (201), then nMel x nFftBins
// float32 weights by band, little-endian. The area-normalised Slaney filters
// for 16 kHz, a 400-point FFT and `nMel` bands from 0 to 8000 Hz.
std::string slaneyFilterbankBlob(std::int32_t nMel);

class MelSpectrogram {
 public:
  // Loads the built-in 128-band filterbank; throws std::runtime_error on a bad blob.
  void initialize();
  // Loads a filterbank blob of `expectedMel` bands; the same errors.
  void initializeFromBlob(std::string_view blob, std::int32_t expectedMel);

  // (count + 480000) / 160 frames, at least 3000; null or no samples give no
  // frames. Throws std::runtime_error before initialize.
  MelFeatures compute(const float* samples, std::size_t count) const;

  std::int32_t bands() const { return nMel_; }

 private:
  std::vector<float> filters_;  // nMel x 201
  std::int32_t nMel_ = 0;
};

}  // namespace velquarin::stt
