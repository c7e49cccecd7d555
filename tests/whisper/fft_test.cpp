/*
 * Checks the real-input FFT against a plain DFT computed in double precision. It also checks the
 * four-lane forward4 and magnitudes4 against four single forward calls on the same plan. Each test
 * seeds its own generator, so the inputs repeat from run to run. Bad sizes are tested by the
 * exception type they raise, both when a plan is built and when a four-lane call is made.
 */
#include "compute/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace velquarin::compute {
namespace {

// Returns only bins 0 through n/2, the half spectrum of real input, so n = 6 yields 4 bins, the
// same count forward must return. Reducing j*k modulo n keeps the angle below 2π, so the reference
// loses no accuracy to large arguments.
std::vector<std::complex<double>> directDft(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      sum += static_cast<double>(x[j]) *
             std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j * k % n) / static_cast<double>(n));
    }
    out[k] = sum;
  }
  return out;
}

TEST(Fft, RealTransformMatchesDirectDftForManySizes) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // Powers of two, Whisper's 400, and lengths with factors 3, 5, 7 and a large prime.
  for (std::size_t n : {2u, 4u, 6u, 16u, 30u, 98u, 256u, 400u, 512u, 2 * 211u}) {
    std::vector<float> x(n);
    for (auto& v : x) v = dist(random);
    const RealFft fft(n);
    const auto got = fft.forward(x.data());
    const auto want = directDft(x);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      // The tolerance grows with n because each bin sums n float terms; at n = 400 it allows
      // 0.008.
      ASSERT_NEAR(got[k].real(), want[k].real(), 2e-5 * static_cast<double>(n)) << "n=" << n << " k=" << k;
      ASSERT_NEAR(got[k].imag(), want[k].imag(), 2e-5 * static_cast<double>(n)) << "n=" << n << " k=" << k;
    }
  }
}

TEST(Fft, FourLaneTransformMatchesSingleTransforms) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t n : {4u, 16u, 256u}) {
    const RealFft fft(n);
    std::vector<std::vector<float>> x(4, std::vector<float>(n));
    std::vector<std::vector<std::complex<float>>> out(4, std::vector<std::complex<float>>(fft.bins()));
    const float* in[4];
    std::complex<float>* outs[4];
    for (int f = 0; f < 4; ++f) {
      for (auto& v : x[f]) v = dist(random);
      in[f] = x[f].data();
      outs[f] = out[f].data();
    }
    // Both four-lane calls take this one scratch buffer of 4n floats.
    std::vector<float> scratch(4 * n);
    fft.forward4(in, outs, scratch.data());
    std::vector<std::vector<float>> magnitude(4, std::vector<float>(fft.bins()));
    float* magnitudes[4] = {magnitude[0].data(), magnitude[1].data(), magnitude[2].data(), magnitude[3].data()};
    fft.magnitudes4(in, magnitudes, scratch.data());
    for (int f = 0; f < 4; ++f) {
      const auto want = fft.forward(x[f].data());
      for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_NEAR(out[f][k].real(), want[k].real(), 1e-4) << "n=" << n << " f=" << f << " k=" << k;
        ASSERT_NEAR(out[f][k].imag(), want[k].imag(), 1e-4) << "n=" << n << " f=" << f << " k=" << k;
        ASSERT_NEAR(magnitude[f][k], std::abs(want[k]), 1e-4) << "n=" << n << " f=" << f << " k=" << k;
      }
    }
  }
  // Size 6 builds a plan that forward accepts in the first test, yet both four-lane calls must
  // throw logic_error for it. The buffers are sized for its 4 bins, so only the size check can end
  // the call.
  const float dummy[6] = {};
  const float* in[4] = {dummy, dummy, dummy, dummy};
  std::complex<float> bins[4][4];
  std::complex<float>* outs[4] = {bins[0], bins[1], bins[2], bins[3]};
  float scratch[24];
  EXPECT_THROW(RealFft(6).forward4(in, outs, scratch), std::logic_error);
  float magnitude[4][4];
  float* magnitudes[4] = {magnitude[0], magnitude[1], magnitude[2], magnitude[3]};
  EXPECT_THROW(RealFft(6).magnitudes4(in, magnitudes, scratch), std::logic_error);
}

TEST(Fft, RejectsOddRealSize) {
  // An odd real length and a zero complex length are refused when the plan is built, not on first
  // use.
  EXPECT_THROW(RealFft(7), std::invalid_argument);
  EXPECT_THROW(ComplexFft(0), std::invalid_argument);
}

}  // namespace
}  // namespace velquarin::compute
