/*
 * Builds the Slaney mel filterbank in code and serialises it to the little-endian blob format. The
 * blob is loaded back into MelSpectrogram, which hands the weights to the shared log-mel routine
 * for each phrase. initialize builds the 128-band blob once per process and validates it through
 * initializeFromBlob like any other blob. compute refuses to run before filters_ has been filled.
 */
#include "stt/mel_spectrogram.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/log.h"
#include "whisper/log_mel.h"

namespace velquarin::stt {
namespace {

constexpr const char* kChannel = "melSpectrogram";
// A 400-point FFT has 400 / 2 + 1 = 201 bins, 40 Hz apart at 16 kHz.
constexpr std::int32_t kBins = 201;
constexpr std::int32_t kBuiltInBands = 128;

// Linear below 1 kHz at 200/3 Hz per mel, so 1000 Hz is mel 15, and logarithmic above; melToHz
// inverts it exactly, e.g. 500 Hz gives mel 7.5 and back 500 Hz.
double hzToMel(double hz) {
  constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27
  return hz < 1000.0 ? hz / (200.0 / 3.0) : 15.0 + std::log(hz / 1000.0) / kLogStep;
}

double melToHz(double mel) {
  constexpr double kLogStep = 0.06875177742094912;
  return mel < 15.0 ? mel * (200.0 / 3.0) : 1000.0 * std::exp(kLogStep * (mel - 15.0));
}

// Low byte first whatever the host, so 201 is written C9 00 00 00; getI32 reads it back the same
// way.
void putI32(std::string& out, std::int32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF);
}

std::int32_t getI32(std::string_view in, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::string slaneyFilterbankBlob(std::int32_t nMel) {
  // nMel bands need nMel + 2 edges spaced evenly in mel up to 8000 Hz: band m rises from edge m to
  // m + 1 and falls to m + 2.
  std::vector<double> edges(static_cast<std::size_t>(nMel) + 2);
  const double top = hzToMel(8000.0);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i] = melToHz(top * static_cast<double>(i) / static_cast<double>(nMel + 1));
  }
  std::string blob;
  putI32(blob, nMel);
  putI32(blob, kBins);
  for (std::int32_t m = 0; m < nMel; ++m) {
    const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
    // Scaling by 2 / width gives each triangle unit area, so wide high bands do not outweigh
    // narrow low ones.
    const double area = 2.0 / (upper - lower);
    for (std::int32_t k = 0; k < kBins; ++k) {
      const double f = 40.0 * k;
      const double rising = (f - lower) / (centre - lower);
      const double falling = (upper - f) / (upper - centre);
      // The lower of the two slopes, clipped at 0: zero outside (lower, upper), peak at the
      // centre; the float's bytes are appended as the host stores them.
      const float weight = static_cast<float>(std::max(0.0, std::min(rising, falling)) * area);
      char bytes[4];
      std::memcpy(bytes, &weight, 4);
      blob.append(bytes, 4);
    }
  }
  return blob;
}

void MelSpectrogram::initialize() {
  // Built on the first call and kept for the process; a function-local static makes that first
  // build thread-safe.
  static const std::string builtIn = slaneyFilterbankBlob(kBuiltInBands);
  initializeFromBlob(builtIn, kBuiltInBands);
  core::logInfo(kChannel, "loaded", core::logField("source", "embedded"), core::logField("nMel", kBuiltInBands),
                core::logField("nFftBins", kBins));
}

void MelSpectrogram::initializeFromBlob(std::string_view blob, std::int32_t expectedMel) {
  // Header first, then shape, then the full nMel x 201 float payload, so a short blob is never
  // read past its end.
  if (blob.size() < 8) throw std::runtime_error("embedded mel filterbank is truncated");
  const std::int32_t nMel = getI32(blob, 0);
  const std::int32_t nBins = getI32(blob, 4);
  if (nMel != expectedMel || nBins != kBins) {
    throw std::runtime_error("mel filterbank shape mismatch: got nMel=" + std::to_string(nMel) +
                             " nFftBins=" + std::to_string(nBins) + ", expected " + std::to_string(expectedMel) + "x" +
                             std::to_string(kBins));
  }
  const std::size_t values = static_cast<std::size_t>(nMel) * kBins;
  if (blob.size() < 8 + values * 4) throw std::runtime_error("embedded mel filterbank is truncated");
  filters_.resize(values);
  std::memcpy(filters_.data(), blob.data() + 8, values * 4);
  nMel_ = nMel;
}

MelFeatures MelSpectrogram::compute(const float* samples, std::size_t count) const {
  if (filters_.empty()) throw std::runtime_error("MelSpectrogram::compute() called before initialize()");
  // No samples give empty features, not 3000 frames of padding alone.
  if (samples == nullptr || count == 0) return {};
  // The runtime's front end is the one the ggml path uses; beyond 2^31 samples
  // (37 hours) a phrase is cut, which the engine's 30 s window does anyway.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(count, INT32_MAX - 480000));
  whisper::LogMel mel =
      whisper::computeLogMel(samples, n, filters_, nMel_, 1, whisper::StartPadding::ZerosUnlessLonger);
  return MelFeatures{std::move(mel.data), mel.nLen};
}

}  // namespace velquarin::stt
