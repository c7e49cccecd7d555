/*
 * Dense and panel matrix products, a 1-D convolution built on them, widening of f16 and
 * block-quantised rows, and element-wise activations, softmax and layer norm. Each public entry
 * checks cpuFeatures and two run-time switches on every call, then runs an AVX2/FMA form, an
 * AVX-512 form (panel products only), or a portable loop. Dense products go matMulSmall →
 * matMulDispatch, which feeds up to four inputs at a time to matVecAvx2 or matMulAvx2. Panel
 * products use weights repacked by PanelMatrix into 64-output panels, and panelProductImpl picks a
 * kernel per batch and panel. sgemm and sgemv hand row-major calls to CBLAS.
 */
#include "compute/kernels.h"

#include "compute/simd.h"
#include "compute/tensor_types.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace velquarin::compute {
namespace {

// Read with relaxed ordering at each dispatch, so a change takes effect from the next call and
// orders no other memory; turning vector kernels off also turns off the AVX-512 panels.
std::atomic<bool> vectorKernelsOn{true};
std::atomic<bool> avx512KernelsOn{true};

// F16C is checked separately, only where f16 data is widened.
bool useAvx2() {
  const CpuFeatures& cpu = cpuFeatures();
  return cpu.avx2 && cpu.fma && vectorKernelsOn.load(std::memory_order_relaxed);
}

// Weights are f32, or f16 widened by F16C on load (half the bytes to stream).
__attribute__((target("avx2,fma"))) inline __m256 loadWeights(const float* p) { return _mm256_loadu_ps(p); }
// Eight halves (16 bytes), loaded unaligned and widened to eight floats.
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadWeights(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline float weightValue(float v) { return v; }
// The portable path widens through a table: the scalar conversion branches.
const float* halfTable() {
  // One entry per 16-bit pattern (65536 floats). It is built once on first use; the static's
  // initialisation is thread-safe.
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) t[i] = f16ToF32(static_cast<std::uint16_t>(i));
    return t;
  }();
  return table.data();
}
inline float weightValue(std::uint16_t v) { return halfTable()[v]; }

// R rows at a time against N vectors (R x N independent FMA chains): each
// weight load feeds N FMAs and each vector load R.
template <std::size_t N, std::size_t R = (N <= 2 ? 4 : 2), class W>
__attribute__((target("avx2,fma,f16c"))) void matMulAvx2(const W* w, std::size_t rows, std::size_t cols, const float* x,
                                                         const float* bias, float* y) {
  // Columns rounded down to a multiple of 8: cols = 35 gives 32 vector columns and 3 scalar ones
  // per row.
  const std::size_t vecCols = cols & ~std::size_t{7};
  std::size_t r = 0;
  // With the default R, N = 1 or 2 takes 4 rows and N = 3 or 4 takes 2, so R × N accumulators stay
  // at 8 or fewer (4 × 2, or 2 × 4).
  for (; r + R <= rows; r += R) {
    const W* w0 = w + r * cols;
    __m256 acc[R][N];
    for (std::size_t i = 0; i < R; ++i) {
      for (std::size_t j = 0; j < N; ++j) acc[i][j] = _mm256_setzero_ps();
    }
    for (std::size_t c = 0; c < vecCols; c += 8) {
      __m256 weights[R];
      for (std::size_t i = 0; i < R; ++i) weights[i] = loadWeights(w0 + i * cols + c);
      for (std::size_t j = 0; j < N; ++j) {
        // Input j starts at x + j * cols, and its outputs go to y + j * rows, each contiguous.
        const __m256 v = _mm256_loadu_ps(x + j * cols + c);
        for (std::size_t i = 0; i < R; ++i) acc[i][j] = _mm256_fmadd_ps(weights[i], v, acc[i][j]);
      }
    }
    for (std::size_t i = 0; i < R; ++i) {
      const W* wi = w0 + i * cols;
      for (std::size_t j = 0; j < N; ++j) {
        float sum = horizontalSum(acc[i][j]);
        const float* xj = x + j * cols;
        for (std::size_t c = vecCols; c < cols; ++c) sum += weightValue(wi[c]) * xj[c];
        // The scalar column tail is added before the bias; a null bias adds 0.
        y[j * rows + r + i] = sum + (bias ? bias[r + i] : 0.0f);
      }
    }
  }
  // The 0 to R - 1 rows left over, one at a time for each input.
  for (; r < rows; ++r) {
    const W* w0 = w + r * cols;
    for (std::size_t j = 0; j < N; ++j) {
      __m256 acc = _mm256_setzero_ps();
      const float* xj = x + j * cols;
      for (std::size_t c = 0; c < vecCols; c += 8) {
        acc = _mm256_fmadd_ps(loadWeights(w0 + c), _mm256_loadu_ps(xj + c), acc);
      }
      float s = horizontalSum(acc);
      for (std::size_t c = vecCols; c < cols; ++c) s += weightValue(w0[c]) * xj[c];
      y[j * rows + r] = s + (bias ? bias[r] : 0.0f);
    }
  }
}

__attribute__((target("avx2,fma"))) inline __m256 sigmoidAvx2(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, exp256(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

__attribute__((target("avx2,fma"))) void sigmoidAvx2InPlace(float* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, sigmoidAvx2(_mm256_loadu_ps(x + i)));
  // Tail elements use std::exp, so they can differ in the last bits from the vector lanes.
  for (; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

// tanh(x) = 2 sigmoid(2x) - 1; the absolute error stays near 1e-7.
__attribute__((target("avx2,fma"))) void tanhAvx2InPlace(float* x, std::size_t n) {
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 s = sigmoidAvx2(_mm256_mul_ps(two, _mm256_loadu_ps(x + i)));
    // fmsub computes 2s - 1 in one rounding.
    _mm256_storeu_ps(x + i, _mm256_fmsub_ps(two, s, one));
  }
  for (; i < n; ++i) x[i] = std::tanh(x[i]);
}

// One vector: four rows at a time with two accumulators each, so that eight
// independent FMA chains hide the FMA latency.
template <class W>
__attribute__((target("avx2,fma,f16c"))) void matVecAvx2(const W* w, std::size_t rows, std::size_t cols, const float* x,
                                                         const float* bias, float* y) {
  // cols = 45 gives cols16 = 32 and cols8 = 40: two 16-wide steps, one 8-wide step, then 5 scalar
  // columns.
  const std::size_t cols16 = cols & ~std::size_t{15};
  const std::size_t cols8 = cols & ~std::size_t{7};
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const W* w0 = w + r * cols;
    __m256 acc[8];
    for (auto& a : acc) a = _mm256_setzero_ps();
    std::size_t c = 0;
    for (; c < cols16; c += 16) {
      const __m256 x0 = _mm256_loadu_ps(x + c);
      const __m256 x1 = _mm256_loadu_ps(x + c + 8);
      for (std::size_t k = 0; k < 4; ++k) {
        const W* wk = w0 + k * cols + c;
        // Each row keeps two accumulators for the two halves of a 16-column step; the 8-column
        // loop below feeds only the first, and the two are added before the horizontal sum.
        acc[2 * k] = _mm256_fmadd_ps(loadWeights(wk), x0, acc[2 * k]);
        acc[2 * k + 1] = _mm256_fmadd_ps(loadWeights(wk + 8), x1, acc[2 * k + 1]);
      }
    }
    for (; c < cols8; c += 8) {
      const __m256 x0 = _mm256_loadu_ps(x + c);
      for (std::size_t k = 0; k < 4; ++k) acc[2 * k] = _mm256_fmadd_ps(loadWeights(w0 + k * cols + c), x0, acc[2 * k]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      float sum = horizontalSum(_mm256_add_ps(acc[2 * k], acc[2 * k + 1]));
      const W* wk = w0 + k * cols;
      for (std::size_t t = cols8; t < cols; ++t) sum += weightValue(wk[t]) * x[t];
      y[r + k] = sum + (bias ? bias[r + k] : 0.0f);
    }
  }
  // The 1 to 3 remaining rows run one at a time, with the bias and y offset to row r.
  if (r < rows) matMulAvx2<1, 1, W>(w + r * cols, rows - r, cols, x, bias ? bias + r : nullptr, y + r);
}

// Widening of stored weights, eight values at a time. Blocks hold 32 values:
// an f16 scale d (and an f16 minimum m for the _1 types), then for the 5-bit
// types 32 high bits, then the quants (nibbles: value j is the low nibble of
// byte j for j < 16 and the high nibble of byte j - 16 otherwise).
std::uint16_t loadHalfBits(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Eight bytes are zero-extended to 32-bit lanes, so the high nibble needs only the shift and no
// mask.
__attribute__((target("avx2,fma,f16c"))) inline __m256i nibbles8(const std::uint8_t* qs, bool high) {
  const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(qs)));
  return high ? _mm256_srli_epi32(bytes, 4) : _mm256_and_si256(bytes, _mm256_set1_epi32(0x0f));
}

// Bits first..first+7 of qh, each as 16 or 0.
__attribute__((target("avx2,fma,f16c"))) inline __m256i highBits8(std::uint32_t qh, int first) {
  // Lane l gets bit first + l of qh. The shift left by 4 turns it into 16, the fifth bit of a
  // 5-bit quant.
  const __m256i shifts = _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i bits =
      _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(qh)), shifts), _mm256_set1_epi32(1));
  return _mm256_slli_epi32(bits, 4);
}

__attribute__((target("avx2,fma,f16c"))) void widenRowAvx2(TensorType type, const std::uint8_t* p, float* dst,
                                                           std::int64_t n) {
  // F16 rows are plain halves, two bytes each, with no blocks.
  if (type == TensorType::F16) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i))));
    }
    for (; i < n; ++i) dst[i] = f16ToF32(loadHalfBits(p + 2 * i));
    return;
  }
  const std::size_t bytes = blockBytes(type);
  // Only whole 32-value blocks are widened; p advances by blockBytes(type) and dst by 32 each
  // time.
  for (std::int64_t b = 0; b < n / 32; ++b, p += bytes, dst += 32) {
    // Every block layout starts with its f16 scale d in the first two bytes.
    const __m256 d = _mm256_set1_ps(f16ToF32(loadHalfBits(p)));
    switch (type) {
      case TensorType::Q8_0:
        for (int j = 0; j < 32; j += 8) {
          // Q8_0: 32 signed bytes follow the scale, and each value is q × d.
          const __m256i q = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 + j)));
          _mm256_storeu_ps(dst + j, _mm256_mul_ps(_mm256_cvtepi32_ps(q), d));
        }
        break;
      case TensorType::Q4_0:
      case TensorType::Q5_0: {
        const bool five = type == TensorType::Q5_0;
        std::uint32_t qh = 0;
        if (five) std::memcpy(&qh, p + 2, 4);
        // The quants start after d (2 bytes), plus qh (4 bytes) for Q5_0: offset 6, or 2 for Q4_0.
        const std::uint8_t* qs = p + (five ? 6 : 2);
        // Centres the quants: 4-bit 0..15 minus 8 gives -8..7, and 5-bit 0..31 minus 16 gives
        // -16..15.
        const __m256i offset = _mm256_set1_epi32(five ? 16 : 8);
        for (int j = 0; j < 32; j += 8) {
          // j & 15 picks bytes 0..7 or 8..15, and j >= 16 the high nibble: value 20 is the high
          // nibble of byte 4.
          __m256i q = nibbles8(qs + (j & 15), j >= 16);
          if (five) q = _mm256_or_si256(q, highBits8(qh, j));
          _mm256_storeu_ps(dst + j, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(q, offset)), d));
        }
        break;
      }
      case TensorType::Q4_1:
      case TensorType::Q5_1: {
        const bool five = type == TensorType::Q5_1;
        // The _1 types keep an f16 minimum m at bytes 2..3 and use value = q × d + m with no
        // centring offset. qh sits at bytes 4..7 and the quants start at 8.
        const __m256 m = _mm256_set1_ps(f16ToF32(loadHalfBits(p + 2)));
        std::uint32_t qh = 0;
        if (five) std::memcpy(&qh, p + 4, 4);
        const std::uint8_t* qs = p + (five ? 8 : 4);
        for (int j = 0; j < 32; j += 8) {
          __m256i q = nibbles8(qs + (j & 15), j >= 16);
          if (five) q = _mm256_or_si256(q, highBits8(qh, j));
          _mm256_storeu_ps(dst + j, _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(q), d), m));
        }
        break;
      }
      default: break;
    }
  }
}

// GELU (tanh form) as x * sigmoid(2y), y = sqrt(2/pi) (x + 0.044715 x^3).
__attribute__((target("avx2,fma"))) void biasGeluAvx2(float* x, const float* bias, std::size_t n, bool gelu) {
  // x × sigmoid(2y) = x / (1 + exp(-2y)), which equals 0.5 x (1 + tanh y); c0 folds the -2 into
  // sqrt(2/pi).
  const __m256 c0 = _mm256_set1_ps(-2.0f * 0.7978845608f);
  const __m256 c1 = _mm256_set1_ps(0.044715f);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
    if (gelu) {
      // v + 0.044715 v³ in one FMA: (c1 × v) × (v × v) + v.
      const __m256 inner = _mm256_fmadd_ps(_mm256_mul_ps(c1, v), _mm256_mul_ps(v, v), v);
      v = _mm256_div_ps(v, _mm256_add_ps(one, exp256(_mm256_mul_ps(c0, inner))));
    }
    _mm256_storeu_ps(x + i, v);
  }
  for (; i < n; ++i) {
    float v = x[i] + (bias ? bias[i] : 0.0f);
    if (gelu) v = v / (1.0f + std::exp(-2.0f * 0.7978845608f * (v + 0.044715f * v * v * v)));
    x[i] = v;
  }
}

__attribute__((target("avx2,fma"))) void softmaxAvx2(float* x, std::size_t n) {
  // Subtracting the maximum makes every exp argument ≤ 0, so nothing overflows and the sum is at
  // least 1, the maximum's own exp(0).
  __m256 maxv = _mm256_set1_ps(-INFINITY);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) maxv = _mm256_max_ps(maxv, _mm256_loadu_ps(x + i));
  float maxValue = -INFINITY;
  alignas(32) float lanes[8];
  // lanes is alignas(32), so the aligned store is allowed.
  _mm256_store_ps(lanes, maxv);
  for (float lane : lanes) maxValue = std::max(maxValue, lane);
  for (; i < n; ++i) maxValue = std::max(maxValue, x[i]);
  const __m256 shift = _mm256_set1_ps(maxValue);
  __m256 sumv = _mm256_setzero_ps();
  // The second pass overwrites x with the exponentials; the third scales them in place.
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift));
    _mm256_storeu_ps(x + i, e);
    sumv = _mm256_add_ps(sumv, e);
  }
  float sum = horizontalSum(sumv);
  for (; i < n; ++i) {
    x[i] = std::exp(x[i] - maxValue);
    sum += x[i];
  }
  const __m256 scale = _mm256_set1_ps(1.0f / sum);
  for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), scale));
  for (; i < n; ++i) x[i] *= 1.0f / sum;
}

// The portable form's sums, in double as there, four lanes at a time (only
// the order of the additions differs): a decoder step normalises three rows
// a layer on one thread while the others wait.
__attribute__((target("avx2,fma"))) inline double sumLanes(__m256d v) {
  // Adds the 128-bit halves to (v0 + v2, v1 + v3), then the two lanes of that pair.
  const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

__attribute__((target("avx2,fma"))) void layerNormAvx2(float* x, std::size_t n, const float* weight, const float* bias,
                                                       float eps) {
  // Each 8-float step is widened to double in two halves, so the mean and variance are summed in
  // double as in the portable form.
  __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  }
  double mean = sumLanes(_mm256_add_pd(low, high));
  for (std::size_t j = i; j < n; ++j) mean += x[j];
  mean /= static_cast<double>(n);
  const __m256d center = _mm256_set1_pd(mean);
  low = high = _mm256_setzero_pd();
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256d a = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), center);
    const __m256d b = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), center);
    low = _mm256_fmadd_pd(a, a, low);
    high = _mm256_fmadd_pd(b, b, high);
  }
  double variance = sumLanes(_mm256_add_pd(low, high));
  for (std::size_t j = i; j < n; ++j) variance += (x[j] - mean) * (x[j] - mean);
  variance /= static_cast<double>(n);
  // eps is added to the variance before the square root; the caller has already returned on n = 0,
  // so the divisions by n above are safe.
  const float scale = static_cast<float>(1.0 / std::sqrt(variance + eps));
  const __m256 scaleV = _mm256_set1_ps(scale);
  for (i = 0; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    // Centring is done in double and narrowed afterwards. _mm256_set_m128(b, a) puts a in the low
    // half, restoring element order.
    const __m128 a = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), center));
    const __m128 b = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), center));
    __m256 normed = _mm256_mul_ps(_mm256_set_m128(b, a), scaleV);
    if (weight) normed = _mm256_mul_ps(normed, _mm256_loadu_ps(weight + i));
    if (bias) normed = _mm256_add_ps(normed, _mm256_loadu_ps(bias + i));
    _mm256_storeu_ps(x + i, normed);
  }
  for (; i < n; ++i) {
    const float normed = static_cast<float>(x[i] - mean) * scale;
    x[i] = normed * (weight ? weight[i] : 1.0f) + (bias ? bias[i] : 0.0f);
  }
}

// Input-major: every row is summed in float for one input before the next input starts.
template <class W>
void matMulPortable(const W* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n, const float* bias,
                    float* y) {
  for (std::size_t j = 0; j < n; ++j) {
    const float* xj = x + j * cols;
    for (std::size_t r = 0; r < rows; ++r) {
      const W* wr = w + r * cols;
      float s = 0.0f;
      for (std::size_t c = 0; c < cols; ++c) s += weightValue(wr[c]) * xj[c];
      y[j * rows + r] = s + (bias ? bias[r] : 0.0f);
    }
  }
}

// Panel products. A panel row is kPanel = 64 weights: four zmm or eight ymm.
constexpr std::size_t kPanel = PanelMatrix<float>::kPanel;
// 64 bytes is one zmm. A panel row is 256 bytes (f32) or 128 bytes (f16), so with this base
// alignment every row and every 16- or 32-byte block in it meets the aligned loads below.
constexpr std::size_t kPanelAlignment = 64;

enum class PanelIsa { Portable, Avx2, Avx512 };

template <class W>
PanelIsa panelIsa() {
  // AVX-512 needs only avx512f, even for f16 weights: the 512-bit half-to-float conversion is part
  // of AVX-512F, whereas the AVX2 form needs F16C for them.
  const CpuFeatures& cpu = cpuFeatures();
  if (!vectorKernelsOn.load(std::memory_order_relaxed)) return PanelIsa::Portable;
  if (cpu.avx512f && avx512KernelsOn.load(std::memory_order_relaxed)) return PanelIsa::Avx512;
  if (cpu.avx2 && cpu.fma && (sizeof(W) == 4 || cpu.f16c)) return PanelIsa::Avx2;
  return PanelIsa::Portable;
}

// What one panel's product needs: `panel` points at the row of the first
// input in use, `width` outputs of it are real (the rest is padding).
struct PanelJob {
  // k1 - k0: the number of weight rows in the product.
  std::size_t count;  // inputs in use
  // Input j's element k is x[j * xStride + k] and pairs with weight row k0 + k, so x starts at
  // input k0.
  const float* x;
  std::size_t xStride;
  float* y;
  // Equal to the matrix's output count, so input j's outputs are contiguous from y + j * yStride.
  std::size_t yStride;
  std::size_t width;
  PanelStart start;
  const float* bias;  // this panel's first output, or null
  bool relu;
};

// Left alone, the compiler folds each weight load into every FMA that uses
// it, so a weight feeding N inputs is loaded N times and the loads, not the
// FMAs, set the pace. This keeps one load per weight vector.
template <class V>
inline void keepInRegister(V& v) {
  // The empty asm declares v read and rewritten in a vector register, so the compiler must keep
  // one loaded copy instead of folding the load into each FMA.
  asm("" : "+v"(v));
}

__attribute__((target("avx512f"))) inline __m512 loadPanel512(const float* p) { return _mm512_load_ps(p); }
__attribute__((target("avx512f"))) inline __m512 loadPanel512(const std::uint16_t* p) {
  // The zero-masked forms: GCC 12 warns about the undefined vector the plain ones merge into.
  return _mm512_maskz_cvtph_ps(0xffff, _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
}

// N inputs against one full panel (4 zmm of outputs). With one or two inputs
// the sum is split over alternate inputs, so that at least eight FMA chains
// are in flight.
template <std::size_t N, class W>
__attribute__((target("avx512f"))) void panelAvx512(const W* panel, const PanelJob& job) {
  // S = 2 alternates rows k and k + 1 between two accumulator sets: one input then has 2 × 4 = 8
  // chains. The sets are added at the end.
  constexpr std::size_t S = N <= 2 ? 2 : 1;
  __m512 acc[S][N][4];
  for (std::size_t s = 0; s < S; ++s) {
    for (std::size_t j = 0; j < N; ++j) {
      for (std::size_t b = 0; b < 4; ++b) acc[s][j][b] = _mm512_setzero_ps();
    }
  }
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t b = 0; b < 4; ++b) {
      // Only set 0 starts from y or the bias, so the bias is counted once; set 1 stays zero.
      if (job.start == PanelStart::Accumulate) {
        acc[0][j][b] = _mm512_loadu_ps(job.y + j * job.yStride + 16 * b);
      } else if (job.bias != nullptr) {
        acc[0][j][b] = _mm512_loadu_ps(job.bias + 16 * b);
      }
    }
  }
  std::size_t k = 0;
  // With S = 2 and an odd count, the last row is left to the single-row loop below.
  for (; k + S <= job.count; k += S) {
    for (std::size_t s = 0; s < S; ++s) {
      const W* row = panel + (k + s) * kPanel;
      __m512 w[4];
      for (std::size_t b = 0; b < 4; ++b) {
        w[b] = loadPanel512(row + 16 * b);
        keepInRegister(w[b]);
      }
      for (std::size_t j = 0; j < N; ++j) {
        const __m512 v = _mm512_set1_ps(job.x[j * job.xStride + k + s]);
        for (std::size_t b = 0; b < 4; ++b) acc[s][j][b] = _mm512_fmadd_ps(w[b], v, acc[s][j][b]);
      }
    }
  }
  for (; k < job.count; ++k) {
    const W* row = panel + k * kPanel;
    for (std::size_t b = 0; b < 4; ++b) {
      const __m512 w = loadPanel512(row + 16 * b);
      for (std::size_t j = 0; j < N; ++j) {
        acc[0][j][b] = _mm512_fmadd_ps(w, _mm512_set1_ps(job.x[j * job.xStride + k]), acc[0][j][b]);
      }
    }
  }
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t b = 0; b < 4; ++b) {
      __m512 sum = acc[0][j][b];
      if constexpr (S == 2) sum = _mm512_add_ps(sum, acc[1][j][b]);
      // The full-mask max with zero applies ReLU to all 16 lanes.
      if (job.relu) sum = _mm512_maskz_max_ps(0xffff, sum, _mm512_setzero_ps());
      _mm512_storeu_ps(job.y + j * job.yStride + 16 * b, sum);
    }
  }
}

__attribute__((target("avx2,fma"))) inline __m256 loadPanel256(const float* p) { return _mm256_load_ps(p); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadPanel256(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

// N inputs against H ymm (8 H outputs) of a full panel, `panel` already
// offset to the first of them; the rows stay kPanel apart.
template <std::size_t N, std::size_t H, class W>
__attribute__((target("avx2,fma,f16c"))) void panelAvx2Part(const W* panel, const PanelJob& job, std::size_t o0) {
  __m256 acc[N][H];
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t b = 0; b < H; ++b) {
      if (job.start == PanelStart::Accumulate) {
        // Accumulate continues the sums already in y, which lets a product be split over ranges of
        // k.
        acc[j][b] = _mm256_loadu_ps(job.y + j * job.yStride + o0 + 8 * b);
      } else {
        acc[j][b] = job.bias != nullptr ? _mm256_loadu_ps(job.bias + o0 + 8 * b) : _mm256_setzero_ps();
      }
    }
  }
  for (std::size_t k = 0; k < job.count; ++k) {
    const W* row = panel + k * kPanel;
    __m256 w[H];
    for (std::size_t b = 0; b < H; ++b) {
      w[b] = loadPanel256(row + 8 * b);
      if constexpr (N > 1) keepInRegister(w[b]);  // one input: the folded load is the only one
    }
    for (std::size_t j = 0; j < N; ++j) {
      const __m256 v = _mm256_set1_ps(job.x[j * job.xStride + k]);
      for (std::size_t b = 0; b < H; ++b) acc[j][b] = _mm256_fmadd_ps(w[b], v, acc[j][b]);
    }
  }
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t b = 0; b < H; ++b) {
      __m256 sum = acc[j][b];
      if (job.relu) sum = _mm256_max_ps(sum, _mm256_setzero_ps());
      _mm256_storeu_ps(job.y + j * job.yStride + o0 + 8 * b, sum);
    }
  }
}

// Sixteen ymm registers: one input takes the whole panel in eight chains,
// more inputs take it in parts of H ymm with N x H chains.
template <std::size_t N, class W>
void panelAvx2(const W* panel, const PanelJob& job) {
  // H ymm of weights plus N × H accumulators fit the sixteen registers: N = 1 gives 8 + 8, N = 2
  // gives 4 + 8, N = 3 gives 2 + 6, N = 4 gives 2 + 8. Each of the 64 / (8H) parts streams all
  // count rows again.
  constexpr std::size_t H = N == 1 ? 8 : N == 2 ? 4 : 2;
  for (std::size_t o0 = 0; o0 < kPanel; o0 += 8 * H) panelAvx2Part<N, H>(panel + o0, job, o0);
}

// Each row is widened once for all n (<= 4) inputs.
template <class W>
void panelPortable(const W* panel, const PanelJob& job, std::size_t n) {
  // Stack buffer for up to four inputs. Only the first `width` outputs are read or written, which
  // is why a narrower last panel is handled here.
  float acc[4][kPanel];
  for (std::size_t j = 0; j < n; ++j) {
    const float* yj = job.y + j * job.yStride;
    for (std::size_t o = 0; o < job.width; ++o) {
      // Starts from y (Accumulate), else the bias, else zero, as the vector forms do.
      acc[j][o] = job.start == PanelStart::Accumulate ? yj[o] : job.bias != nullptr ? job.bias[o] : 0.0f;
    }
  }
  float row[kPanel];
  [[maybe_unused]] const float* table = sizeof(W) == 2 ? halfTable() : nullptr;
  for (std::size_t k = 0; k < job.count; ++k) {
    const W* weights = panel + k * kPanel;
    for (std::size_t o = 0; o < job.width; ++o) {
      if constexpr (sizeof(W) == 2) {
        row[o] = table[weights[o]];
      } else {
        row[o] = weights[o];
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      const float v = job.x[j * job.xStride + k];
      for (std::size_t o = 0; o < job.width; ++o) acc[j][o] += row[o] * v;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    float* yj = job.y + j * job.yStride;
    for (std::size_t o = 0; o < job.width; ++o) yj[o] = job.relu && acc[j][o] < 0.0f ? 0.0f : acc[j][o];
  }
}

template <class W>
void panelProductImpl(const PanelMatrix<W>& w, std::size_t k0, std::size_t k1, const float* x, std::size_t xStride,
                      std::size_t n, PanelStart start, const float* bias, bool relu, float* y) {
  // The ISA is chosen once per call, so a switch change during the call does not mix paths.
  const PanelIsa isa = panelIsa<W>();
  for (std::size_t done = 0; done < n;) {
    // Up to four inputs per batch, and each batch runs over every panel: n = 6 gives batches of 4
    // and 2.
    const std::size_t batch = std::min<std::size_t>(4, n - done);
    for (std::size_t p = 0; p < w.panels(); ++p) {
      const std::size_t o0 = p * kPanel;
      // With 200 outputs there are 4 panels, and the last has width 200 - 192 = 8.
      const PanelJob job{k1 - k0,     x + done * xStride,
                         xStride,     y + done * w.outputs() + o0,
                         w.outputs(), std::min(kPanel, w.outputs() - o0),
                         start,       bias != nullptr ? bias + o0 : nullptr,
                         relu};
      const W* panel = w.row(p, k0);
      // The vector forms always write all 64 outputs, so a partial last panel goes to the portable
      // form whatever the ISA.
      if (job.width < kPanel || isa == PanelIsa::Portable) {
        panelPortable(panel, job, batch);
      } else if (isa == PanelIsa::Avx512) {
        switch (batch) {
          case 1: panelAvx512<1>(panel, job); break;
          case 2: panelAvx512<2>(panel, job); break;
          case 3: panelAvx512<3>(panel, job); break;
          default: panelAvx512<4>(panel, job); break;
        }
      } else {
        switch (batch) {
          case 1: panelAvx2<1>(panel, job); break;
          case 2: panelAvx2<2>(panel, job); break;
          case 3: panelAvx2<3>(panel, job); break;
          default: panelAvx2<4>(panel, job); break;
        }
      }
    }
    done += batch;
  }
}

}  // namespace

bool vectorKernelsEnabled() { return useAvx2(); }

void setVectorKernelsEnabled(bool enabled) { vectorKernelsOn.store(enabled, std::memory_order_relaxed); }

// True only when vector kernels are on, the narrowed features have avx512f and the AVX-512 switch
// is on.
bool avx512KernelsEnabled() { return panelIsa<float>() == PanelIsa::Avx512; }

void setAvx512KernelsEnabled(bool enabled) { avx512KernelsOn.store(enabled, std::memory_order_relaxed); }

template <class W>
void PanelMatrix<W>::Free::operator()(W* p) const {
  ::operator delete[](p, std::align_val_t{kPanelAlignment});
}

template <class W>
PanelMatrix<W>::PanelMatrix(const float* rowMajor, std::size_t outputs, std::size_t inputs)
    : outputs_(outputs), inputs_(inputs) {
  // At least one element, so the allocation is never of size zero.
  const std::size_t size = std::max<std::size_t>(1, panels() * inputs * kPanel);
  // Allocated with the same alignment that Free passes to the aligned delete; the two must match.
  data_.reset(static_cast<W*>(::operator new[](size * sizeof(W), std::align_val_t{kPanelAlignment})));
  std::vector<float> row(kPanel);
  for (std::size_t p = 0; p < panels(); ++p) {
    for (std::size_t k = 0; k < inputs; ++k) {
      for (std::size_t o = 0; o < kPanel; ++o) {
        const std::size_t output = p * kPanel + o;
        // Outputs past `outputs` are filled with zeros, so every panel holds kPanel columns.
        row[o] = output < outputs ? rowMajor[output * inputs + k] : 0.0f;
      }
      // Weight (o, k) with o = 64p + j lands at data[(p × inputs + k) × 64 + j]: a row of a panel
      // holds one input's weights for 64 consecutive outputs.
      W* target = data_.get() + (p * inputs + k) * kPanel;
      if constexpr (sizeof(W) == 2) {
        f32ToF16(row.data(), target, kPanel);
      } else {
        std::copy(row.begin(), row.end(), target);
      }
    }
  }
}

// Explicit instantiations for the two weight types the header declares overloads for.
template class PanelMatrix<float>;
template class PanelMatrix<std::uint16_t>;

void panelProduct(const PanelMatrix<float>& w, std::size_t k0, std::size_t k1, const float* x, std::size_t xStride,
                  std::size_t n, PanelStart start, const float* bias, bool relu, float* y) {
  panelProductImpl(w, k0, k1, x, xStride, n, start, bias, relu, y);
}

void panelProduct(const PanelMatrix<std::uint16_t>& w, std::size_t k0, std::size_t k1, const float* x,
                  std::size_t xStride, std::size_t n, PanelStart start, const float* bias, bool relu, float* y) {
  panelProductImpl(w, k0, k1, x, xStride, n, start, bias, relu, y);
}

// Clamped to at least one thread.
void setBlasThreads(int threads) { openblas_set_num_threads(std::max(1, threads)); }

void sgemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
           float beta, float* c, int ldc) {
  // Row-major, with each flag choosing CblasTrans or CblasNoTrans for its operand.
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, m, n, k, alpha, a,
              lda, b, ldb, beta, c, ldc);
}

void sgemv(bool transA, int m, int n, float alpha, const float* a, int lda, const float* x, float beta, float* y) {
  cblas_sgemv(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void matVec(const float* w, std::size_t rows, std::size_t cols, const float* x, const float* bias, float* y) {
  matMulSmall(w, rows, cols, x, 1, bias, y);
}

namespace {

template <class W>
void matMulDispatch(const W* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n, const float* bias,
                    float* y) {
  // The portable loop is used when AVX2/FMA is off, or for f16 weights without F16C.
  if (!useAvx2() || (sizeof(W) == 2 && !cpuFeatures().f16c)) {
    matMulPortable(w, rows, cols, x, n, bias, y);
    return;
  }
  for (std::size_t done = 0; done < n;) {
    const std::size_t batch = std::min<std::size_t>(4, n - done);
    // Batch inputs are cols apart and their outputs rows apart, matching the layout the AVX2
    // kernels expect.
    const float* xs = x + done * cols;
    float* ys = y + done * rows;
    switch (batch) {
      case 1: matVecAvx2(w, rows, cols, xs, bias, ys); break;
      case 2: matMulAvx2<2>(w, rows, cols, xs, bias, ys); break;
      case 3: matMulAvx2<3>(w, rows, cols, xs, bias, ys); break;
      default: matMulAvx2<4>(w, rows, cols, xs, bias, ys); break;
    }
    done += batch;
  }
}

template <class W>
void conv1dImpl(const float* in, std::size_t inChannels, std::size_t length, const W* weights, const float* bias,
                std::size_t outChannels, std::size_t kernel, std::size_t stride, std::size_t pad, float* out,
                float* scratch) {
  const std::size_t outLength = conv1dOutputLength(length, kernel, stride, pad);
  const std::size_t cols = inChannels * kernel;
  // The input with its zero padding, then column p = in[c][p*stride + t - pad]
  // in (c, t) order, matching the weights; no branch per element.
  const std::size_t paddedLength = length + 2 * pad;
  // Scratch holds the column matrix (outLength × cols) first, then the padded input (inChannels ×
  // paddedLength), which is the sum conv1dScratchSize returns.
  float* padded = scratch + outLength * cols;
  for (std::size_t c = 0; c < inChannels; ++c) {
    float* row = padded + c * paddedLength;
    std::fill(row, row + pad, 0.0f);
    std::copy(in + c * length, in + (c + 1) * length, row + pad);
    std::fill(row + pad + length, row + paddedLength, 0.0f);
  }
  for (std::size_t p = 0; p < outLength; ++p) {
    float* col = scratch + p * cols;
    // With stride 2 and kernel 3, column p reads padded[c][2p .. 2p + 2] of each channel.
    const float* source = padded + p * stride;
    for (std::size_t c = 0; c < inChannels; ++c) {
      for (std::size_t t = 0; t < kernel; ++t) col[c * kernel + t] = source[c * paddedLength + t];
    }
  }
  // The products come out position-major; the convolution's output is channel-major.
  constexpr std::size_t kMaxChannels = 1024;
  // 16 KiB on the stack; output channels are taken in chunks of at most 1024 rows so that four
  // positions always fit.
  float positionMajor[4 * kMaxChannels];
  for (std::size_t p = 0; p < outLength;) {
    const std::size_t batch = std::min<std::size_t>(4, outLength - p);
    for (std::size_t o0 = 0; o0 < outChannels; o0 += kMaxChannels) {
      const std::size_t rows = std::min(kMaxChannels, outChannels - o0);
      matMulDispatch(weights + o0 * cols, rows, cols, scratch + p * cols, batch, bias ? bias + o0 : nullptr,
                     positionMajor);
      for (std::size_t j = 0; j < batch; ++j) {
        // Transposes the position-major batch into out[channel][position].
        for (std::size_t o = 0; o < rows; ++o) out[(o0 + o) * outLength + p + j] = positionMajor[j * rows + o];
      }
    }
    p += batch;
  }
}

}  // namespace

void matMulSmall(const float* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n, const float* bias,
                 float* y) {
  matMulDispatch(w, rows, cols, x, n, bias, y);
}

void matMulSmall(const std::uint16_t* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n,
                 const float* bias, float* y) {
  matMulDispatch(w, rows, cols, x, n, bias, y);
}

std::size_t conv1dScratchSize(std::size_t inChannels, std::size_t length, std::size_t kernel, std::size_t stride,
                              std::size_t pad) {
  return conv1dOutputLength(length, kernel, stride, pad) * inChannels * kernel + inChannels * (length + 2 * pad);
}

std::size_t conv1dOutputLength(std::size_t length, std::size_t kernel, std::size_t stride, std::size_t pad) {
  // Zero when the kernel is longer than the padded input or the stride is 0. For example, length
  // 10, pad 1, kernel 3 and stride 2 give (12 - 3) / 2 + 1 = 5.
  if (length + 2 * pad < kernel || stride == 0) return 0;
  return (length + 2 * pad - kernel) / stride + 1;
}

void conv1d(const float* in, std::size_t inChannels, std::size_t length, const float* weights, const float* bias,
            std::size_t outChannels, std::size_t kernel, std::size_t stride, std::size_t pad, float* out,
            float* scratch) {
  conv1dImpl(in, inChannels, length, weights, bias, outChannels, kernel, stride, pad, out, scratch);
}

void conv1d(const float* in, std::size_t inChannels, std::size_t length, const std::uint16_t* weights,
            const float* bias, std::size_t outChannels, std::size_t kernel, std::size_t stride, std::size_t pad,
            float* out, float* scratch) {
  conv1dImpl(in, inChannels, length, weights, bias, outChannels, kernel, stride, pad, out, scratch);
}

void widenRows(TensorType type, const std::uint8_t* src, std::size_t rowBytes, std::int64_t rows, std::int64_t cols,
               float* dst) {
  // F32 and I8 rows always take dequantizeRow; f16 and block types take the AVX2 form only when
  // F16C is present too.
  const bool vector = type != TensorType::F32 && type != TensorType::I8 && useAvx2() && cpuFeatures().f16c;
  for (std::int64_t r = 0; r < rows; ++r, src += rowBytes, dst += cols) {
    if (vector) {
      widenRowAvx2(type, src, dst, cols);
    } else {
      dequantizeRow(type, src, dst, cols);
    }
  }
}

void biasGeluInPlace(float* x, const float* bias, std::size_t n, bool gelu) {
  if (useAvx2()) {
    biasGeluAvx2(x, bias, n, gelu);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i] + (bias ? bias[i] : 0.0f);
    // The tanh form, the same function as the vector form's x × sigmoid(2y).
    x[i] = gelu ? 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v))) : v;
  }
}

void softmaxFastInPlace(float* x, std::size_t n) {
  // An empty row returns before either form runs.
  if (n == 0) return;
  if (useAvx2()) {
    softmaxAvx2(x, n);
    return;
  }
  softmaxInPlace(x, n);
}

void reluInPlace(float* x, std::size_t n) {
  // A NaN fails the comparison and becomes 0.
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void sigmoidInPlace(float* x, std::size_t n) {
  if (useAvx2()) {
    sigmoidAvx2InPlace(x, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) x[i] = sigmoid(x[i]);
}

void tanhInPlace(float* x, std::size_t n) {
  if (useAvx2()) {
    tanhAvx2InPlace(x, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

void geluInPlace(float* x, std::size_t n) {
  // No vector form: this always runs the scalar tanh loop, whatever the switches.
  constexpr float kSqrt2OverPi = 0.7978845608f;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    x[i] = 0.5f * v * (1.0f + std::tanh(kSqrt2OverPi * (v + 0.044715f * v * v * v)));
  }
}

void softmaxInPlace(float* x, std::size_t n) {
  if (n == 0) return;
  const float maxValue = *std::max_element(x, x + n);
  // The exponentials are summed in double, and only the reciprocal is narrowed to float.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - maxValue);
    sum += x[i];
  }
  const float scale = static_cast<float>(1.0 / sum);
  for (std::size_t i = 0; i < n; ++i) x[i] *= scale;
}

void layerNormInPlace(float* x, std::size_t n, const float* weight, const float* bias, float eps) {
  // Returning on n = 0 keeps the divisions by n below from dividing by zero.
  if (n == 0) return;
  if (useAvx2()) {
    layerNormAvx2(x, n, weight, bias, eps);
    return;
  }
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

}  // namespace velquarin::compute
