/*
 * Converts float audio into the normalised log-mel spectrogram the model reads. Samples are laid
 * into a padded buffer and cut into 400-sample frames every 160 samples. The frames are multiplied
 * by a cached windowed DFT basis to get real and imaginary parts, and their squared magnitudes are
 * multiplied by the caller's mel filters. The result then goes through log10, a clamp and a
 * rescale. Only frames that can touch audio are computed; the remaining nLen frames stay at the
 * silence value.
 */
#include "whisper/log_mel.h"

#include "compute/kernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace velquarin::whisper {
namespace {

// kPad is added to the sample count to size nLen; for example, 16000 samples give nLen (16000 +
// 480000) / 160 = 3100.
constexpr int32_t kFft = 400;
constexpr int32_t kHop = 160;
constexpr int32_t kBins = kFft / 2 + 1;
constexpr int32_t kPad = 480000;

// Columns 0..200 cos, 201..401 -sin of each bin, with the Hann window folded in,
// so that one matrix product gives the real and imaginary parts of every frame.
const std::vector<float>& windowedDftBasis() {
  static const std::vector<float> basis = [] {
    std::vector<float> b(static_cast<size_t>(kFft) * 2 * kBins);
    const double pi = 3.14159265358979323846;
    for (int32_t n = 0; n < kFft; ++n) {
      const double window = 0.5 * (1.0 - std::cos(2.0 * pi * n / kFft));
      for (int32_t k = 0; k < kBins; ++k) {
        // (k * n) % kFft keeps the angle within one turn, so cos and sin see small arguments; the
        // periodic Hann window multiplies every entry.
        const double angle = 2.0 * pi * static_cast<double>((static_cast<int64_t>(k) * n) % kFft) / kFft;
        b[static_cast<size_t>(n) * 2 * kBins + k] = static_cast<float>(window * std::cos(angle));
        b[static_cast<size_t>(n) * 2 * kBins + kBins + k] = static_cast<float>(-window * std::sin(angle));
      }
    }
    return b;
  }();
  return basis;
}

}  // namespace

LogMel computeLogMel(const float* samples, int32_t nSamples, const std::vector<float>& filters, int32_t nMel,
                     int32_t nThreads, StartPadding start) {
  LogMel mel;
  mel.nMel = nMel;
  const int64_t n = std::max<int32_t>(nSamples, 0);
  mel.nLen = static_cast<int32_t>((n + kPad) / kHop);
  // For 16000 samples, nLenOrg is 1 + 15800 / 160 = 99 and nComputed is min(16200 / 160 + 1, 3100)
  // = 102.
  mel.nLenOrg = static_cast<int32_t>(1 + (n + 200 - 400) / kHop);
  const int32_t nComputed = static_cast<int32_t>(std::min<int64_t>((n + 200) / kHop + 1, mel.nLen));

  // Reflected start, audio, zeros: samples at index >= n + 200 count as silence.
  std::vector<float> padded(static_cast<size_t>(nComputed) * kHop + kFft, 0.0f);
  const int64_t copy = std::min<int64_t>(n, static_cast<int64_t>(padded.size()) - 200);
  std::copy_n(samples, copy, padded.begin() + 200);
  // ZerosUnlessLonger reflects 200 samples only when n exceeds 200 and otherwise leaves zeros. The
  // other mode reflects min(200, n - 1): 50 for n = 51, none for empty input. padded[200 - k]
  // mirrors samples[k] around the first sample.
  const int64_t reflect =
      start == StartPadding::ZerosUnlessLonger ? (n > 200 ? 200 : 0) : std::min<int64_t>(200, n - 1);
  for (int64_t k = 1; k <= reflect; ++k) padded[static_cast<size_t>(200 - k)] = samples[k];

  std::vector<float> frames(static_cast<size_t>(nComputed) * kFft);
  for (int32_t i = 0; i < nComputed; ++i) {
    std::copy_n(padded.begin() + static_cast<std::ptrdiff_t>(i) * kHop, kFft,
                frames.begin() + static_cast<std::ptrdiff_t>(i) * kFft);
  }
  std::vector<float> spectrum(static_cast<size_t>(nComputed) * 2 * kBins);
  std::vector<float> power(static_cast<size_t>(nComputed) * kBins);
  std::vector<float> melFrames(static_cast<size_t>(nComputed) * nMel);
  if (nComputed > 0) {
    (void)nThreads;  // two small products: one thread is enough
    compute::setBlasThreads(1);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, nComputed, 2 * kBins, kFft, 1.0f, frames.data(), kFft,
                windowedDftBasis().data(), 2 * kBins, 0.0f, spectrum.data(), 2 * kBins);
    for (int32_t i = 0; i < nComputed; ++i) {
      const float* row = spectrum.data() + static_cast<size_t>(i) * 2 * kBins;
      for (int32_t k = 0; k < kBins; ++k) {
        power[static_cast<size_t>(i) * kBins + k] = row[k] * row[k] + row[kBins + k] * row[kBins + k];
      }
    }
    // filters is read as nMel rows of kBins and transposed, giving one row of nMel values per
    // frame.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nComputed, nMel, kBins, 1.0f, power.data(), kBins,
                filters.data(), kBins, 0.0f, melFrames.data(), nMel);
  }

  mel.data.assign(static_cast<size_t>(nMel) * mel.nLen, -10.0f);  // log10(1e-10) for the silence frames
  float maximum = -10.0f;
  for (int32_t i = 0; i < nComputed; ++i) {
    for (int32_t j = 0; j < nMel; ++j) {
      const float value = std::log10(std::max(melFrames[static_cast<size_t>(i) * nMel + j], 1e-10f));
      // Output is mel-major: mel j of frame i lands at j * nLen + i.
      mel.data[static_cast<size_t>(j) * mel.nLen + i] = value;
      maximum = std::max(maximum, value);
    }
  }
  // Values below maximum - 8 are raised to it, then (v + 4) / 4 is applied. For example, maximum 2
  // puts the floor at -6, so silence at -10 becomes -0.5 and 2 becomes 1.5.
  for (float& v : mel.data) v = (std::max(v, maximum - 8.0f) + 4.0f) / 4.0f;
  return mel;
}

}  // namespace velquarin::whisper
