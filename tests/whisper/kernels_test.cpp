/*
 * Compares each numeric kernel with a direct reference computed in the test: small and panel
 * matrix products, convolution, the row-major GEMM wrapper, activations, softmax, layer norm and
 * the widening of stored rows. Kernels that have vector and portable paths are run on each, chosen
 * through the process-wide switches that VectorKernelSwitch sets and then restores. Inputs come
 * from seeded generators, so a failure repeats with the same values, and the assertion messages
 * carry the sizes and path that failed. f16 weights are checked against f32 arithmetic on the same
 * rounded values, so only the kernel, not the rounding, is under test.
 */
#include "compute/kernels.h"
#include "compute/tensor_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <random>
#include <vector>

namespace velquarin::compute {
namespace {

// Draws n values in [-1, 1) from a fresh generator, so equal seeds give equal vectors. Tests use
// this to give w, x and bias different contents, or to repeat one matrix across cases.
std::vector<float> randomVector(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(random);
  return v;
}

// A scoped switch over the kernel selection. The constructor picks the paths and the destructor
// turns both back on, so an ASSERT that leaves the test early still restores the default for later
// tests.
class VectorKernelSwitch {
 public:
  explicit VectorKernelSwitch(bool on, bool avx512 = true) {
    setVectorKernelsEnabled(on);
    setAvx512KernelsEnabled(avx512);
  }
  ~VectorKernelSwitch() {
    setVectorKernelsEnabled(true);
    setAvx512KernelsEnabled(true);
  }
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
          // w is rows by cols, row-major, and x holds n inputs of cols values each. y gets n
          // outputs of rows values, each W·x_j plus bias. The reference below builds the same
          // result with sgemv accumulating (beta 1) onto a copy of the bias.
          matMulSmall(w.data(), rows, cols, x.data(), n, bias.data(), y.data());
          for (std::size_t j = 0; j < n; ++j) {
            std::copy(bias.begin(), bias.end(), want.begin() + static_cast<std::ptrdiff_t>(j * rows));
            sgemv(false, static_cast<int>(rows), static_cast<int>(cols), 1.0f, w.data(), static_cast<int>(cols),
                  x.data() + j * cols, 1.0f, want.data() + j * rows);
          }
          for (std::size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(y[i], want[i], 1e-4) << "vector=" << vector << " rows=" << rows << " cols=" << cols;
          }
          // f16 weights give the product of the rounded weights.
          std::vector<std::uint16_t> half(w.size());
          f32ToF16(w.data(), half.data(), w.size());
          std::vector<float> rounded(w.size()), yHalf(n * rows), wantHalf(n * rows);
          f16ToF32(half.data(), rounded.data(), w.size());
          matMulSmall(half.data(), rows, cols, x.data(), n, bias.data(), yHalf.data());
          matMulSmall(rounded.data(), rows, cols, x.data(), n, bias.data(), wantHalf.data());
          for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(yHalf[i], wantHalf[i], 1e-4);
        }
      }
    }
  }
}

// Every path (AVX-512 where the processor has it, AVX2, portable) against a
// direct sum: outputs that leave a partial panel, an input range inside the
// matrix, strided and overlapping inputs, more than four of them, a start from
// the bias, from nothing or from y, with and without ReLU, f32 and f16.
TEST(Kernels, PanelProductsAgreeWithDirectSumOnEveryPath) {
  struct Case {
    std::size_t outputs, inputs, k0, k1, n, xStride;
    PanelStart start;
    bool bias, relu;
  };
  // Each case gives an output count, the matrix's input width, the used column range [k0, k1), the
  // input count and its stride. Output counts 130 and 7 are not multiples of 64. Stride 3 with a
  // five-column range makes inputs overlap. k0 = k1 = 1 leaves an empty range, so the output is
  // only the start value after ReLU.
  const Case cases[] = {
      {64, 129, 0, 129, 4, 129, PanelStart::Bias, true, false},
      {128, 387, 129, 258, 3, 129, PanelStart::Accumulate, false, true},
      {512, 256, 0, 256, 1, 256, PanelStart::Bias, true, true},
      {64, 384, 256, 384, 2, 256, PanelStart::Accumulate, false, false},
      {130, 7, 2, 7, 6, 3, PanelStart::Bias, false, true},
      {7, 5, 0, 5, 2, 5, PanelStart::Bias, true, false},
      {64, 3, 1, 1, 2, 3, PanelStart::Accumulate, false, true},
  };
  struct Path {
    bool vector, avx512;
  };
  for (const Path path : {Path{true, true}, Path{true, false}, Path{false, false}}) {
    VectorKernelSwitch kernels(path.vector, path.avx512);
    for (const Case& c : cases) {
      const auto w = randomVector(c.outputs * c.inputs, 7);
      std::vector<std::uint16_t> half(w.size());
      f32ToF16(w.data(), half.data(), w.size());
      std::vector<float> rounded(w.size());
      f16ToF32(half.data(), rounded.data(), w.size());
      // The last input begins at (n - 1) * xStride and needs only k1 - k0 values, so the buffer
      // holds exactly the widest read. In the first case that is 3 * 129 + 129 = 516 floats.
      const auto x = randomVector((c.n - 1) * c.xStride + (c.k1 - c.k0), 8);
      const auto bias = randomVector(c.outputs, 9);
      // Random prior contents of y: Accumulate must add onto them, and Bias must overwrite them.
      const auto before = randomVector(c.n * c.outputs, 10);
      const PanelMatrix<float> single(w.data(), c.outputs, c.inputs);
      // Both matrices come from the same f32 data. The f16 one is checked against the rounded
      // copy, so its conversion must round as f32ToF16 does.
      const PanelMatrix<std::uint16_t> halfMatrix(w.data(), c.outputs, c.inputs);
      for (bool f16 : {false, true}) {
        const std::vector<float>& weights = f16 ? rounded : w;
        std::vector<float> y = before;
        if (f16) {
          panelProduct(halfMatrix, c.k0, c.k1, x.data(), c.xStride, c.n, c.start, c.bias ? bias.data() : nullptr,
                       c.relu, y.data());
        } else {
          panelProduct(single, c.k0, c.k1, x.data(), c.xStride, c.n, c.start, c.bias ? bias.data() : nullptr, c.relu,
                       y.data());
        }
        for (std::size_t j = 0; j < c.n; ++j) {
          for (std::size_t o = 0; o < c.outputs; ++o) {
            // The start value follows PanelStart: the prior y for Accumulate, else the bias when
            // one was passed, else zero. Weight column k meets input element k - k0, because x is
            // addressed from the start of the range.
            double want = c.start == PanelStart::Accumulate ? before[j * c.outputs + o] : c.bias ? bias[o] : 0.0;
            for (std::size_t k = c.k0; k < c.k1; ++k) want += weights[o * c.inputs + k] * x[j * c.xStride + k - c.k0];
            if (c.relu && want < 0) want = 0;
            ASSERT_NEAR(y[j * c.outputs + o], want, 1e-4)
                << "vector=" << path.vector << " avx512=" << path.avx512 << " f16=" << f16 << " outputs=" << c.outputs
                << " inputs=" << c.inputs << " n=" << c.n << " j=" << j << " o=" << o;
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
      // The trailing 1 is the padding. The reference's pos = p * stride + t - 1 adds only taps
      // that land inside 0..length-1, so padding counts as zeros. At length 1 only the middle tap
      // of each output touches real data.
      const std::size_t outLength = conv1dOutputLength(length, kernel, stride, 1);
      std::vector<float> out(outCh * outLength), scratch(conv1dScratchSize(inCh, length, kernel, stride, 1));
      conv1d(in.data(), inCh, length, w.data(), bias.data(), outCh, kernel, stride, 1, out.data(), scratch.data());
      for (std::size_t o = 0; o < outCh; ++o) {
        for (std::size_t p = 0; p < outLength; ++p) {
          double sum = bias[o];
          for (std::size_t c = 0; c < inCh; ++c) {
            for (std::size_t t = 0; t < kernel; ++t) {
              const long pos = static_cast<long>(p * stride + t) - 1;
              if (pos >= 0 && pos < static_cast<long>(length))
                sum += w[(o * inCh + c) * kernel + t] * in[c * length + pos];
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
  // Row-major A (2×3) times B (3×2) with beta 0. Row 0 of A, [1, 2, 3], against B's columns [1, 0,
  // 1] and [0, 1, 1] gives 4 and 5. Row 1, [4, 5, 6], gives 10 and 11.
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
  // Two equal large logits must get 0.5 each, and -1000 an exact 0. exp(1000) overflows float, so
  // this holds only if the maximum is taken off first.
  float logits[] = {1000.0f, 1000.0f, -1000.0f};
  softmaxInPlace(logits, 3);
  EXPECT_NEAR(logits[0], 0.5, 1e-6);
  EXPECT_EQ(logits[2], 0.0f);
  float v[] = {1, 2, 3, 4};
  // Null weight and bias mean plain normalization. Mean 2.5 and variance 1.25 give (1 - 2.5) /
  // sqrt(1.25 + eps) ≈ -1.3416 at the ends.
  layerNormInPlace(v, 4, nullptr, nullptr);
  EXPECT_NEAR(v[0], -1.3416355, 1e-5);
  EXPECT_NEAR(v[3], 1.3416355, 1e-5);
}

// Layer norm over lengths that reach the vector loop's tail, with and
// without weights and biases, against double arithmetic on both paths. A row
// offset far from zero shows a mean or a variance summed in too few bits.
TEST(Kernels, LayerNormMatchesDoubleArithmeticOnBothPaths) {
  for (bool vector : {true, false}) {
    VectorKernelSwitch kernels(vector);
    for (std::size_t n : {1u, 7u, 8u, 13u, 768u, 771u}) {
      for (bool affine : {false, true}) {
        SCOPED_TRACE(testing::Message() << (vector ? "vector" : "portable") << ", n " << n << ", affine " << affine);
        std::vector<float> x = randomVector(n, static_cast<unsigned>(n)), weight = randomVector(n, 3),
                           bias = randomVector(n, 4);
        for (float& v : x) v = 100.0f + 3.0f * v;
        double mean = 0, variance = 0;
        for (float v : x) mean += v;
        mean /= static_cast<double>(n);
        for (float v : x) variance += (v - mean) * (v - mean);
        variance /= static_cast<double>(n);
        std::vector<double> want(n);
        for (std::size_t i = 0; i < n; ++i) {
          // The reference keeps mean and variance in double and puts eps 1e-5 inside the square
          // root, the epsilon layerNormInPlace is expected to use.
          want[i] = (x[i] - mean) / std::sqrt(variance + 1e-5);
          if (affine) want[i] = want[i] * weight[i] + bias[i];
        }
        layerNormInPlace(x.data(), n, affine ? weight.data() : nullptr, affine ? bias.data() : nullptr);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[i], 2e-5) << i;
      }
    }
  }
}

// Rows of every stored type, at an odd address (file data need not be
// aligned), widened on both paths: the values dequantizeRow gives, exactly.
TEST(Kernels, WidenedRowsMatchDequantizedRowsForEveryType) {
  const TensorType types[] = {TensorType::F32,  TensorType::F16,  TensorType::Q4_0, TensorType::Q4_1,
                              TensorType::Q5_0, TensorType::Q5_1, TensorType::Q8_0};
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (bool vector : {true, false}) {
    VectorKernelSwitch kernels(vector);
    for (TensorType type : types) {
      const bool blocks = blockSize(type) > 1;
      // Block types get 32 and 96 columns, plain types 37 and 64. rowBytes returns an optional
      // that is dereferenced unchecked, so each width must be one it accepts.
      for (std::int64_t cols : blocks ? std::vector<std::int64_t>{32, 96} : std::vector<std::int64_t>{37, 64}) {
        SCOPED_TRACE(std::string(tensorTypeName(type)) + " cols " + std::to_string(cols) +
                     (vector ? " vector" : " portable"));
        constexpr std::int64_t kRows = 3;
        const std::size_t bytes = *rowBytes(type, cols);
        // One spare byte in front, so data starts at an odd address, as the comment above
        // requires.
        std::vector<std::uint8_t> storage(kRows * bytes + 1);
        std::uint8_t* data = storage.data() + 1;
        for (std::size_t i = 0; i < kRows * bytes; ++i) data[i] = static_cast<std::uint8_t>(byte(random));
        // Stores the f16 low byte first, byte by byte, since data is not aligned for a uint16_t
        // store.
        auto putHalf = [](std::uint8_t* p, float v) {
          const std::uint16_t h = f32ToF16(v);
          p[0] = static_cast<std::uint8_t>(h & 0xff);
          p[1] = static_cast<std::uint8_t>(h >> 8);
        };
        if (type == TensorType::F32) {
          for (std::int64_t i = 0; i < kRows * cols; ++i) {
            const float v = value(random);
            std::memcpy(data + 4 * i, &v, 4);
          }
        } else if (type == TensorType::F16) {
          for (std::int64_t i = 0; i < kRows * cols; ++i) putHalf(data + 2 * i, value(random));
        } else {
          // Sane scales and minimums; quants and high bits stay random.
          const bool withMin = type == TensorType::Q4_1 || type == TensorType::Q5_1;
          // Each block begins with an f16 scale, and Q4_1 and Q5_1 blocks carry a second f16 at
          // offset 2. Those fields get finite values, the scale within ±1/8, because a NaN from
          // random bytes would fail the exact comparison even on equal results.
          for (std::size_t b = 0; b < kRows * bytes / blockBytes(type); ++b) {
            std::uint8_t* block = data + b * blockBytes(type);
            putHalf(block, value(random) / 16.0f);
            if (withMin) putHalf(block + 2, value(random));
          }
        }
        std::vector<float> widened(kRows * cols), want(kRows * cols);
        widenRows(type, data, bytes, kRows, cols, widened.data());
        for (std::int64_t r = 0; r < kRows; ++r) dequantizeRow(type, data + r * bytes, want.data() + r * cols, cols);
        // Exact equality: widenRows must give dequantizeRow's values bit for bit on both paths.
        // Rows are bytes apart in the source and cols apart in the result.
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(widened[i], want[i]) << "value " << i;
      }
    }
  }
}

// The encoder's fused bias + GELU and its softmax against the plain forms,
// over tails, large magnitudes and both paths.
TEST(Kernels, FusedBiasGeluAndFastSoftmaxAgreeWithPlainForms) {
  for (bool vector : {true, false}) {
    VectorKernelSwitch kernels(vector);
    std::vector<float> x = randomVector(37, 11), bias = randomVector(37, 12);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] *= 12.0f;
    std::vector<float> tanhForm = x, biased = x;
    // The last argument picks the form: true applies the tanh-approximated GELU after the bias,
    // false only adds the bias, as the two checks below show.
    biasGeluInPlace(tanhForm.data(), bias.data(), x.size(), true);
    biasGeluInPlace(biased.data(), bias.data(), x.size(), false);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double v = static_cast<double>(x[i]) + bias[i];
      const double tanhWant = 0.5 * v * (1.0 + std::tanh(0.7978845608 * (v + 0.044715 * v * v * v)));
      // The tolerance scales with the value above magnitude 1, since inputs reach about ±12 after
      // the scaling above.
      EXPECT_NEAR(tanhForm[i], tanhWant, 2e-6 * std::max(1.0, std::fabs(v))) << i;
      EXPECT_FLOAT_EQ(biased[i], static_cast<float>(v));
    }
    std::vector<float> logits = x, want = x;
    logits[5] = want[5] = 90.0f;  // exp would overflow without the max taken off
    softmaxFastInPlace(logits.data(), logits.size());
    softmaxInPlace(want.data(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(logits[i], want[i], 1e-6) << i;
  }
}

}  // namespace
}  // namespace velquarin::compute
