/*
 * Provides the float matrix products and activations the networks run on. Large products go to
 * OpenBLAS through sgemm and sgemv. Small ones go to matMulSmall, which checks the cached CPU
 * features and a process-wide atomic switch on each call and picks either the AVX2+FMA template or
 * a scalar loop. conv1d builds im2col columns in caller-supplied scratch, multiplies them through
 * matMulSmall four output positions at a time and transposes the result to channel-major. The
 * activation and normalisation helpers work in place on contiguous arrays.
 */
#include "whisper/kernels.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace velquarin::whisper {
namespace {

// Process-wide switch read and written with relaxed ordering; flipping it affects the next
// matMulSmall call on any thread, not one already running.
std::atomic<bool> vectorKernelsOn{true};

bool useAvx2() {
  const CpuFeatures& cpu = cpuFeatures();
  return cpu.avx2 && cpu.fma && vectorKernelsOn.load(std::memory_order_relaxed);
}

// Adds the upper 128-bit half onto the lower, then folds lanes 2 and 3 onto 0 and 1, then lane 1
// onto 0, leaving the total of all eight floats in lane 0.
__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v) {
  const __m128 low = _mm256_castps256_ps128(v);
  const __m128 high = _mm256_extractf128_ps(v, 1);
  __m128 sum = _mm_add_ps(low, high);
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
  return _mm_cvtss_f32(sum);
}

// Two rows at a time against up to four vectors: each weight load feeds n FMAs.
template <std::size_t N>
__attribute__((target("avx2,fma"))) void matMulAvx2(const float* w, std::size_t rows, std::size_t cols,
                                                    const float* x, const float* bias, float* y) {
  // vecCols rounds cols down to a multiple of 8; for example, cols 13 gives 8 vector columns and a
  // scalar tail of 5. y is written position-major at y[j * rows + r].
  const std::size_t vecCols = cols & ~std::size_t{7};
  std::size_t r = 0;
  // Each pair of weight rows is loaded once per 8 columns and multiplied into all N inputs,
  // keeping 2N accumulators in registers.
  for (; r + 2 <= rows; r += 2) {
    const float* w0 = w + r * cols;
    const float* w1 = w0 + cols;
    __m256 acc0[N], acc1[N];
    for (std::size_t j = 0; j < N; ++j) {
      acc0[j] = _mm256_setzero_ps();
      acc1[j] = _mm256_setzero_ps();
    }
    for (std::size_t c = 0; c < vecCols; c += 8) {
      const __m256 a = _mm256_loadu_ps(w0 + c);
      const __m256 b = _mm256_loadu_ps(w1 + c);
      for (std::size_t j = 0; j < N; ++j) {
        const __m256 v = _mm256_loadu_ps(x + j * cols + c);
        acc0[j] = _mm256_fmadd_ps(a, v, acc0[j]);
        acc1[j] = _mm256_fmadd_ps(b, v, acc1[j]);
      }
    }
    for (std::size_t j = 0; j < N; ++j) {
      float s0 = horizontalSum(acc0[j]);
      float s1 = horizontalSum(acc1[j]);
      const float* xj = x + j * cols;
      for (std::size_t c = vecCols; c < cols; ++c) {
        s0 += w0[c] * xj[c];
        s1 += w1[c] * xj[c];
      }
      y[j * rows + r] = s0 + (bias ? bias[r] : 0.0f);
      y[j * rows + r + 1] = s1 + (bias ? bias[r + 1] : 0.0f);
    }
  }
  // An odd last row is handled alone with one accumulator per input.
  for (; r < rows; ++r) {
    const float* w0 = w + r * cols;
    for (std::size_t j = 0; j < N; ++j) {
      __m256 acc = _mm256_setzero_ps();
      const float* xj = x + j * cols;
      for (std::size_t c = 0; c < vecCols; c += 8) {
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + c), _mm256_loadu_ps(xj + c), acc);
      }
      float s = horizontalSum(acc);
      for (std::size_t c = vecCols; c < cols; ++c) s += w0[c] * xj[c];
      y[j * rows + r] = s + (bias ? bias[r] : 0.0f);
    }
  }
}

// Same position-major output as the vector path but summed strictly left to right, so results
// differ from it only by rounding.
void matMulPortable(const float* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n,
                    const float* bias, float* y) {
  for (std::size_t j = 0; j < n; ++j) {
    const float* xj = x + j * cols;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* wr = w + r * cols;
      float s = 0.0f;
      for (std::size_t c = 0; c < cols; ++c) s += wr[c] * xj[c];
      y[j * rows + r] = s + (bias ? bias[r] : 0.0f);
    }
  }
}

}  // namespace

const CpuFeatures& cpuFeatures() {
  // Probed on first call and cached; C++ makes this static initialisation thread-safe, and
  // __builtin_cpu_init runs before the feature queries.
  static const CpuFeatures features = [] {
    CpuFeatures f;
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.f16c = __builtin_cpu_supports("f16c");
    f.avx512f = __builtin_cpu_supports("avx512f");
    return f;
  }();
  return features;
}

bool vectorKernelsEnabled() { return useAvx2(); }

void setVectorKernelsEnabled(bool enabled) { vectorKernelsOn.store(enabled, std::memory_order_relaxed); }

// Zero or negative requests become one thread.
void setBlasThreads(int threads) { openblas_set_num_threads(std::max(1, threads)); }

// Row-major wrapper; the bool flags map to CblasTrans or CblasNoTrans and the leading dimensions
// pass through unchanged.
void sgemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, m, n,
              k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// Both vectors are read with stride 1.
void sgemv(bool transA, int m, int n, float alpha, const float* a, int lda, const float* x, float beta,
           float* y) {
  cblas_sgemv(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void matVec(const float* w, std::size_t rows, std::size_t cols, const float* x, const float* bias, float* y) {
  matMulSmall(w, rows, cols, x, 1, bias, y);
}

void matMulSmall(const float* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n,
                 const float* bias, float* y) {
  // The path is chosen once per call, so all batches of one call use the same kernel.
  if (!useAvx2()) {
    matMulPortable(w, rows, cols, x, n, bias, y);
    return;
  }
  // Inputs go in batches of at most four, offsetting x by done * cols and y by done * rows. For
  // example, n = 7 runs a 4-batch then a 3-batch; n = 0 writes nothing.
  for (std::size_t done = 0; done < n;) {
    const std::size_t batch = std::min<std::size_t>(4, n - done);
    const float* xs = x + done * cols;
    float* ys = y + done * rows;
    switch (batch) {
      case 1: matMulAvx2<1>(w, rows, cols, xs, bias, ys); break;
      case 2: matMulAvx2<2>(w, rows, cols, xs, bias, ys); break;
      case 3: matMulAvx2<3>(w, rows, cols, xs, bias, ys); break;
      default: matMulAvx2<4>(w, rows, cols, xs, bias, ys); break;
    }
    done += batch;
  }
}

// Returns 0 rather than underflowing when the padded input is shorter than the kernel or stride is
// 0. For example, length 10, kernel 3, stride 2, pad 1 gives (10 + 2 - 3) / 2 + 1 = 5.
std::size_t conv1dOutputLength(std::size_t length, std::size_t kernel, std::size_t stride, std::size_t pad) {
  if (length + 2 * pad < kernel || stride == 0) return 0;
  return (length + 2 * pad - kernel) / stride + 1;
}

// scratch must hold outLength * inChannels * kernel floats for the im2col columns. Positions
// falling in the padding read as 0; for example, p 0, t 0, pad 1 gives pos -1.
void conv1d(const float* in, std::size_t inChannels, std::size_t length, const float* weights,
            const float* bias, std::size_t outChannels, std::size_t kernel, std::size_t stride,
            std::size_t pad, float* out, float* scratch) {
  const std::size_t outLength = conv1dOutputLength(length, kernel, stride, pad);
  const std::size_t cols = inChannels * kernel;
  // Column p holds in[c][p*stride + t - pad] in (c, t) order, matching the weights.
  for (std::size_t p = 0; p < outLength; ++p) {
    float* col = scratch + p * cols;
    for (std::size_t c = 0; c < inChannels; ++c) {
      for (std::size_t t = 0; t < kernel; ++t) {
        const std::ptrdiff_t pos = static_cast<std::ptrdiff_t>(p * stride + t) - static_cast<std::ptrdiff_t>(pad);
        col[c * kernel + t] =
            (pos >= 0 && pos < static_cast<std::ptrdiff_t>(length)) ? in[c * length + static_cast<std::size_t>(pos)] : 0.0f;
      }
    }
  }
  // matMulSmall writes position-major; the convolution's output is channel-major.
  float positionMajor[4 * 1024];
  // positionMajor holds four positions of up to 1024 channels on the stack. Wider layers skip
  // matMulSmall and take a scalar dot product per output, writing the same channel-major layout.
  for (std::size_t p = 0; p < outLength;) {
    const std::size_t batch = std::min<std::size_t>(4, outLength - p);
    if (outChannels <= 1024) {
      matMulSmall(weights, outChannels, cols, scratch + p * cols, batch, bias, positionMajor);
      for (std::size_t j = 0; j < batch; ++j) {
        for (std::size_t o = 0; o < outChannels; ++o) out[o * outLength + p + j] = positionMajor[j * outChannels + o];
      }
    } else {
      for (std::size_t j = 0; j < batch; ++j) {
        for (std::size_t o = 0; o < outChannels; ++o) {
          const float* wr = weights + o * cols;
          const float* col = scratch + (p + j) * cols;
          float s = bias ? bias[o] : 0.0f;
          for (std::size_t c = 0; c < cols; ++c) s += wr[c] * col[c];
          out[o * outLength + p + j] = s;
        }
      }
    }
    p += batch;
  }
}

void reluInPlace(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

// For very negative x, exp(-x) overflows to infinity and the result is 0 rather than NaN.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void sigmoidInPlace(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = sigmoid(x[i]);
}

void tanhInPlace(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

void geluInPlace(float* x, std::size_t n) {
  // sqrt(2/pi) of the tanh approximation of GELU.
  constexpr float kSqrt2OverPi = 0.7978845608f;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    x[i] = 0.5f * v * (1.0f + std::tanh(kSqrt2OverPi * (v + 0.044715f * v * v * v)));
  }
}

// Empty input is a no-op. Subtracting the maximum keeps every exp at most 1, and the sum is
// accumulated in double before one reciprocal scale.
void softmaxInPlace(float* x, std::size_t n) {
  if (n == 0) return;
  const float maxValue = *std::max_element(x, x + n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - maxValue);
    sum += x[i];
  }
  const float scale = static_cast<float>(1.0 / sum);
  for (std::size_t i = 0; i < n; ++i) x[i] *= scale;
}

// Uses the population variance (divided by n), with mean and variance accumulated in double. A
// null weight or bias acts as 1 or 0. Empty input is left untouched.
void layerNormInPlace(float* x, std::size_t n, const float* weight, const float* bias, float eps) {
  if (n == 0) return;
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += x[i];
  mean /= static_cast<double>(n);
  double variance = 0.0;
  for (std::size_t i = 0; i < n; ++i) variance += (x[i] - mean) * (x[i] - mean);
  variance /= static_cast<double>(n);
  const float scale = static_cast<float>(1.0 / std::sqrt(variance + eps));
  for (std::size_t i = 0; i < n; ++i) {
    const float normed = static_cast<float>(x[i] - mean) * scale;
    x[i] = normed * (weight ? weight[i] : 1.0f) + (bias ? bias[i] : 0.0f);
  }
}

}  // namespace velquarin::whisper
