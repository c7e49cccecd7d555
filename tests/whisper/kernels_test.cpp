#include "whisper/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace velquarin::whisper {
namespace {

std::vector<float> randomVector(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(random);
  return v;
}

class VectorKernelSwitch {
 public:
  explicit VectorKernelSwitch(bool on) { setVectorKernelsEnabled(on); }
  ~VectorKernelSwitch() { setVectorKernelsEnabled(true); }
};

// Odd row and column counts reach the tails of the vector loops.
TEST(Kernels, SmallProductsAgreeWithBlasOnBothPaths) {
  for (bool vector : {true, false}) {
    VectorKernelSwitch kernels(vector);
    for (std::size_t rows : {1u, 7u, 64u}) {
      for (std::size_t cols : {3u, 8u, 387u}) {
        for (std::size_t n : {1u, 3u, 6u}) {
          const auto w = randomVector(rows * cols, 1);
          const auto x = randomVector(n * cols, 2);
          const auto bias = randomVector(rows, 3);
          std::vector<float> y(n * rows), want(n * rows);
          matMulSmall(w.data(), rows, cols, x.data(), n, bias.data(), y.data());
          for (std::size_t j = 0; j < n; ++j) {
            std::copy(bias.begin(), bias.end(), want.begin() + static_cast<std::ptrdiff_t>(j * rows));
            sgemv(false, static_cast<int>(rows), static_cast<int>(cols), 1.0f, w.data(), static_cast<int>(cols),
                  x.data() + j * cols, 1.0f, want.data() + j * rows);
          }
          for (std::size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(y[i], want[i], 1e-4) << "vector=" << vector << " rows=" << rows << " cols=" << cols;
          }
        }
      }
    }
  }
}

TEST(Kernels, Conv1dMatchesDirectSumWithStrideAndPadding) {
  const std::size_t inCh = 5, outCh = 3, kernel = 3;
  for (std::size_t length : {1u, 2u, 4u, 9u}) {
    for (std::size_t stride : {1u, 2u}) {
      const auto in = randomVector(inCh * length, 4);
      const auto w = randomVector(outCh * inCh * kernel, 5);
      const auto bias = randomVector(outCh, 6);
      const std::size_t outLength = conv1dOutputLength(length, kernel, stride, 1);
      std::vector<float> out(outCh * outLength), scratch(outLength * inCh * kernel);
      conv1d(in.data(), inCh, length, w.data(), bias.data(), outCh, kernel, stride, 1, out.data(), scratch.data());
      for (std::size_t o = 0; o < outCh; ++o) {
        for (std::size_t p = 0; p < outLength; ++p) {
          double sum = bias[o];
          for (std::size_t c = 0; c < inCh; ++c) {
            for (std::size_t t = 0; t < kernel; ++t) {
              const long pos = static_cast<long>(p * stride + t) - 1;
              if (pos >= 0 && pos < static_cast<long>(length)) sum += w[(o * inCh + c) * kernel + t] * in[c * length + pos];
            }
          }
          ASSERT_NEAR(out[o * outLength + p], sum, 1e-5) << "length=" << length << " stride=" << stride;
        }
      }
    }
  }
}

TEST(Kernels, GemmWrapperIsRowMajor) {
  const float a[] = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const float b[] = {1, 0, 0, 1, 1, 1};  // 3 x 2
  float c[4] = {};
  sgemm(false, false, 2, 2, 3, 1.0f, a, 3, b, 2, 0.0f, c, 2);
  EXPECT_FLOAT_EQ(c[0], 4);
  EXPECT_FLOAT_EQ(c[1], 5);
  EXPECT_FLOAT_EQ(c[2], 10);
  EXPECT_FLOAT_EQ(c[3], 11);
}

TEST(Kernels, Activations) {
  float x[] = {-2.0f, 0.0f, 3.0f};
  float s[3], t[3], r[3], g[3];
  std::copy(x, x + 3, s);
  std::copy(x, x + 3, t);
  std::copy(x, x + 3, r);
  std::copy(x, x + 3, g);
  sigmoidInPlace(s, 3);
  tanhInPlace(t, 3);
  reluInPlace(r, 3);
  geluInPlace(g, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s[i], 1.0 / (1.0 + std::exp(-x[i])), 1e-6);
    EXPECT_NEAR(t[i], std::tanh(x[i]), 1e-6);
    EXPECT_EQ(r[i], x[i] > 0 ? x[i] : 0.0f);
  }
  EXPECT_NEAR(g[0], -0.0454023, 1e-5);
  EXPECT_NEAR(g[2], 2.9963627, 1e-5);
  float logits[] = {1000.0f, 1000.0f, -1000.0f};
  softmaxInPlace(logits, 3);
  EXPECT_NEAR(logits[0], 0.5, 1e-6);
  EXPECT_EQ(logits[2], 0.0f);
  float v[] = {1, 2, 3, 4};
  layerNormInPlace(v, 4, nullptr, nullptr);
  EXPECT_NEAR(v[0], -1.3416355, 1e-5);
  EXPECT_NEAR(v[3], 1.3416355, 1e-5);
}

}  // namespace
}  // namespace velquarin::whisper
