#include "whisper/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace velquarin::whisper {
namespace {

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
      ASSERT_NEAR(got[k].real(), want[k].real(), 2e-5 * static_cast<double>(n)) << "n=" << n << " k=" << k;
      ASSERT_NEAR(got[k].imag(), want[k].imag(), 2e-5 * static_cast<double>(n)) << "n=" << n << " k=" << k;
    }
  }
}

TEST(Fft, RejectsOddRealSize) {
  EXPECT_THROW(RealFft(7), std::invalid_argument);
  EXPECT_THROW(ComplexFft(0), std::invalid_argument);
}

}  // namespace
}  // namespace velquarin::whisper
