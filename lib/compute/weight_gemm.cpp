#include "compute/weight_gemm.h"

#include "compute/cpu_features.h"
#include "compute/kernels.h"
#include "compute/simd.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace velquarin::compute {

// The packed activations' insides, for the product below.
struct WeightGemmAccess {
  static int kernel(const PackedActivations& a) { return a.kernel_; }
  static const float* data(const PackedActivations& a) { return a.data_.get(); }
};

namespace {

enum Kernel { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };

// Block of C each form keeps in registers: rows of A by weight rows. AVX-512:
// 28 accumulators, two weight vectors and a broadcast of its 32 registers;
// AVX2: 12 of 16.
constexpr int kRows512 = 14, kVectors512 = 2;
constexpr int kRows256 = 6, kVectors256 = 2;
constexpr int kRowsPortable = 4, kWidthPortable = 8;

constexpr int blockRowsOf(int kernel) {
  return kernel == kAvx512 ? kRows512 : kernel == kAvx2 ? kRows256 : kRowsPortable;
}
constexpr int panelWidthOf(int kernel) {
  return kernel == kAvx512 ? 16 * kVectors512 : kernel == kAvx2 ? 8 * kVectors256 : kWidthPortable;
}

// The longest part of the inner dimension a panel holds: a panel of 32
// weight rows is then 32 KiB, and stays in the first-level cache while every
// block of A passes it.
constexpr std::int64_t kInnerPart = 256;
constexpr std::size_t kAlignment = 64;

// The inner dimension's parts: equal, on whole blocks of 32 values.
std::int64_t innerPart(std::int64_t k) {
  const std::int64_t parts = std::max<std::int64_t>(1, (k + kInnerPart - 1) / kInnerPart);
  return (k / parts + 31) & ~std::int64_t{31};
}

Kernel chooseKernel() {
  const CpuFeatures& cpu = cpuFeatures();
  if (!vectorKernelsEnabled() || !cpu.f16c) return kPortable;
  if (avx512KernelsEnabled()) return kAvx512;
  return kAvx2;
}

// How one kernel call stores its block: c = alpha * sum (+ beta * c) (+ bias), GELU.
struct Store {
  float alpha;
  float beta;
  bool accumulate;  // read c (beta applies)
  const float* bias;
  bool gelu;
};

inline float geluTanh(float v) { return v / (1.0f + std::exp(-2.0f * 0.7978845608f * (v + 0.044715f * v * v * v))); }

inline float stored(float sum, float old, int64_t j, const Store& s) {
  float v = s.alpha * sum;
  if (s.accumulate) v += s.beta * old;
  if (s.bias) v += s.bias[j];
  return s.gelu ? geluTanh(v) : v;
}

// The sums of a block (width values a row) into rows x cols of c.
void storeScalar(const float* sums, int width, int rows, int cols, float* c, int64_t ldc, const Store& s) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) c[i * ldc + j] = stored(sums[i * width + j], c[i * ldc + j], j, s);
  }
}

// a: kc steps of blockRows values; b: kc steps of width values. Vectors of
// four through the compiler's vector extension: SSE2 or NEON, whatever the
// target's baseline is.
void kernelPortable(const float* a, const float* b, int64_t kc, float* c, int64_t ldc, int rows, int cols,
                    const Store& s) {
  typedef float Four __attribute__((vector_size(16)));
  constexpr int R = kRowsPortable, V = kWidthPortable / 4;
  Four acc[R][V] = {};
  for (int64_t kk = 0; kk < kc; ++kk, a += R, b += 4 * V) {
    Four w[V];
    for (int j = 0; j < V; ++j) std::memcpy(&w[j], b + 4 * j, sizeof(Four));
    for (int i = 0; i < R; ++i) {
      for (int j = 0; j < V; ++j) acc[i][j] += a[i] * w[j];
    }
  }
  float sums[R * 4 * V];
  std::memcpy(sums, acc, sizeof(sums));
  storeScalar(sums, 4 * V, rows, cols, c, ldc, s);
}

__attribute__((target("avx2,fma"))) inline __m256 gelu256(__m256 v) {
  const __m256 inner = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(0.044715f), v), _mm256_mul_ps(v, v), v);
  return _mm256_div_ps(
      v, _mm256_add_ps(_mm256_set1_ps(1.0f), exp256(_mm256_mul_ps(_mm256_set1_ps(-2.0f * 0.7978845608f), inner))));
}

__attribute__((target("avx2,fma"))) void kernelAvx2(const float* a, const float* b, int64_t kc, float* c, int64_t ldc,
                                                    int rows, int cols, const Store& s) {
  constexpr int R = kRows256, V = kVectors256, W = 8 * V;
  __m256 acc[R][V];
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) acc[i][j] = _mm256_setzero_ps();
  }
  for (int64_t kk = 0; kk < kc; ++kk, a += R, b += W) {
    __m256 w[V];
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) w[j] = _mm256_load_ps(b + 8 * j);
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      const __m256 x = _mm256_broadcast_ss(a + i);
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) acc[i][j] = _mm256_fmadd_ps(x, w[j], acc[i][j]);
    }
  }
  if (cols < W) {
    alignas(32) float sums[R * W];
    // Unrolled, so that every accumulator has a fixed register: an index the
    // compiler cannot fold keeps the whole array in memory, stored at every
    // step of the loop above.
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) _mm256_store_ps(sums + i * W + 8 * j, acc[i][j]);
    }
    storeScalar(sums, W, rows, cols, c, ldc, s);
    return;
  }
  const __m256 alpha = _mm256_set1_ps(s.alpha), beta = _mm256_set1_ps(s.beta);
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
    if (i >= rows) break;
    float* row = c + i * ldc;
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      __m256 v = _mm256_mul_ps(alpha, acc[i][j]);
      if (s.accumulate) v = _mm256_fmadd_ps(beta, _mm256_loadu_ps(row + 8 * j), v);
      if (s.bias) v = _mm256_add_ps(v, _mm256_loadu_ps(s.bias + 8 * j));
      if (s.gelu) v = gelu256(v);
      _mm256_storeu_ps(row + 8 * j, v);
    }
  }
}

// GCC 12 takes the "undefined" pass-through operand of the AVX-512
// intrinsics for an uninitialised variable once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// e^x as exp256, with the power of two applied by scalef.
__attribute__((target("avx512f"))) inline __m512 exp512(__m512 x) {
  const __m512 low = _mm512_set1_ps(-87.33654f);
  const __m512 clamped = _mm512_min_ps(_mm512_max_ps(x, low), _mm512_set1_ps(88.72283f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(clamped, _mm512_set1_ps(1.44269504f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), clamped);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512 result = _mm512_scalef_ps(p, n);
  return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, low, _CMP_GE_OQ), result);
}

__attribute__((target("avx512f"))) inline __m512 gelu512(__m512 v) {
  const __m512 inner = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_set1_ps(0.044715f), v), _mm512_mul_ps(v, v), v);
  return _mm512_div_ps(
      v, _mm512_add_ps(_mm512_set1_ps(1.0f), exp512(_mm512_mul_ps(_mm512_set1_ps(-2.0f * 0.7978845608f), inner))));
}

__attribute__((target("avx512f"))) void kernelAvx512(const float* a, const float* b, int64_t kc, float* c, int64_t ldc,
                                                     int rows, int cols, const Store& s) {
  constexpr int R = kRows512, V = kVectors512;
  constexpr int W = 16 * V;
  __m512 acc[R][V];
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) acc[i][j] = _mm512_setzero_ps();
  }
  for (int64_t kk = 0; kk < kc; ++kk, a += R, b += W) {
    __m512 w[V];
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) w[j] = _mm512_load_ps(b + 16 * j);
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      const __m512 x = _mm512_set1_ps(a[i]);
#pragma GCC unroll 4
      for (int j = 0; j < V; ++j) acc[i][j] = _mm512_fmadd_ps(x, w[j], acc[i][j]);
    }
  }
  __mmask16 masks[V];
  for (int j = 0; j < V; ++j) {
    const int left = std::clamp(cols - 16 * j, 0, 16);
    masks[j] = static_cast<__mmask16>((1u << left) - 1u);
  }
  const __m512 alpha = _mm512_set1_ps(s.alpha), beta = _mm512_set1_ps(s.beta);
#pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
    if (i >= rows) break;
    float* row = c + i * ldc;
#pragma GCC unroll 4
    for (int j = 0; j < V; ++j) {
      __m512 v = _mm512_mul_ps(alpha, acc[i][j]);
      if (s.accumulate) v = _mm512_fmadd_ps(beta, _mm512_maskz_loadu_ps(masks[j], row + 16 * j), v);
      if (s.bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(masks[j], s.bias + 16 * j));
      if (s.gelu) v = gelu512(v);
      _mm512_mask_storeu_ps(row + 16 * j, masks[j], v);
    }
  }
}

// dst[c * ldd + r] = src[r * lds + c] for an 8 x 8 block.
__attribute__((target("avx2"))) inline void transpose8(const float* src, int64_t lds, float* dst, int64_t ldd) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * lds);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int h = 0; h < 8; h += 4) {
    r[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
    r[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xee);
    r[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
    r[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xee);
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + i * ldd, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(dst + (i + 4) * ldd, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}

// panel[kk * width + j] = rows[j * ld + kk] for the whole groups of eight
// kk < kc; gives how many kk it did. width is a multiple of 8.
__attribute__((target("avx2"))) int64_t transposeAvx2(const float* rows, int width, int64_t ld, int64_t kc,
                                                      float* panel) {
  int64_t kk = 0;
  for (; kk + 8 <= kc; kk += 8) {
    for (int j = 0; j < width; j += 8) transpose8(rows + j * ld + kk, ld, panel + kk * width + j, width);
  }
  return kk;
}

// 16 rows of 16 values in r, transposed in place: r[c] lane i = old r[i] lane c.
__attribute__((target("avx512f"))) inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  // u[4g + q], 128-bit lane l: rows 4g..4g+3 of column 4l + q.
  __m512 u[16];
  for (int g = 0; g < 16; g += 4) {
    u[g] = _mm512_shuffle_ps(t[g], t[g + 2], 0x44);
    u[g + 1] = _mm512_shuffle_ps(t[g], t[g + 2], 0xee);
    u[g + 2] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0x44);
    u[g + 3] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0xee);
  }
  for (int q = 0; q < 4; ++q) {
    const __m512 even01 = _mm512_shuffle_f32x4(u[q], u[4 + q], 0x88);  // lanes 0, 2 of groups 0, 1
    const __m512 odd01 = _mm512_shuffle_f32x4(u[q], u[4 + q], 0xdd);
    const __m512 even23 = _mm512_shuffle_f32x4(u[8 + q], u[12 + q], 0x88);
    const __m512 odd23 = _mm512_shuffle_f32x4(u[8 + q], u[12 + q], 0xdd);
    r[q] = _mm512_shuffle_f32x4(even01, even23, 0x88);
    r[4 + q] = _mm512_shuffle_f32x4(odd01, odd23, 0x88);
    r[8 + q] = _mm512_shuffle_f32x4(even01, even23, 0xdd);
    r[12 + q] = _mm512_shuffle_f32x4(odd01, odd23, 0xdd);
  }
}

// Values [16 h, 16 h + 16) of the block of `type` at p (h is 0 or 1), the
// same values as dequantizeRow; see tensor_types.h for the block layouts.
__attribute__((target("avx512f,f16c"))) inline __m512 widenHalfBlock(TensorType type, const std::uint8_t* p, int h) {
  const __m512 d = _mm512_set1_ps(_cvtsh_ss(static_cast<unsigned short>(p[0] | (p[1] << 8))));
  if (type == TensorType::Q8_0) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 + 16 * h));
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes)), d);
  }
  const bool withMin = type == TensorType::Q4_1 || type == TensorType::Q5_1;
  const bool five = type == TensorType::Q5_0 || type == TensorType::Q5_1;
  std::uint32_t qh = 0;
  if (five) std::memcpy(&qh, p + (withMin ? 4 : 2), 4);
  const std::uint8_t* qs = p + (withMin ? 4 : 2) + (five ? 4 : 0);
  const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qs)));
  __m512i q = h ? _mm512_srli_epi32(bytes, 4) : _mm512_and_si512(bytes, _mm512_set1_epi32(0x0f));
  if (five) q = _mm512_mask_or_epi32(q, static_cast<__mmask16>(qh >> (16 * h)), q, _mm512_set1_epi32(16));
  if (withMin) {
    const __m512 m = _mm512_set1_ps(_cvtsh_ss(static_cast<unsigned short>(p[2] | (p[3] << 8))));
    return _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(q), d), m);
  }
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(q, _mm512_set1_epi32(five ? 16 : 8))), d);
}

// Values [kk, kk + 16) of row `row` (kk a multiple of 16; for a block type
// k0 + kk on a whole half block) straight from the stored weights.
__attribute__((target("avx512f,f16c"))) inline __m512 loadStored(TensorType type, const std::uint8_t* row,
                                                                 int64_t index) {
  switch (type) {
    case TensorType::F32: return _mm512_loadu_ps(reinterpret_cast<const float*>(row) + index);
    case TensorType::F16: return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * index)));
    default: return widenHalfBlock(type, row + index / 32 * blockBytes(type), static_cast<int>(index / 16 % 2));
  }
}

// The AVX-512 panels, whole groups of 16 rows and 16 values: a full panel
// with kc a multiple of 16 straight from the stored weights (`direct`), the
// rest from the widened rows. Gives how many kk it did.
__attribute__((target("avx512f,f16c"))) int64_t packAvx512(TensorType type, const std::uint8_t* w, std::size_t rowBytes,
                                                           bool direct, int width, int64_t k0, int64_t kc,
                                                           const float* rows, float* panel) {
  __m512 r[16];
  int64_t kk = 0;
  for (; kk + 16 <= kc; kk += 16) {
    for (int j = 0; j < width; j += 16) {
      for (int i = 0; i < 16; ++i) {
        r[i] = direct ? loadStored(type, w + (j + i) * rowBytes, k0 + kk) : _mm512_loadu_ps(rows + (j + i) * kc + kk);
      }
      transpose16(r);
      for (int c = 0; c < 16; ++c) _mm512_store_ps(panel + (kk + c) * width + j, r[c]);
    }
  }
  return kk;
}

#pragma GCC diagnostic pop

// Rows [0, nr) of W's values [k0, k0 + kc) into panel[kk * width + j], rows
// nr..width as zeros; `rows` is scratch of width x kc values. Int8 rows are
// divided by their scales (nr of them) as they widen: the very f32 values a
// float32 copy of the folder would hold.
void packWeights(int kernel, TensorType type, const std::uint8_t* w, std::size_t rowBytes, const float* scales, int nr,
                 int width, int64_t k0, int64_t kc, float* rows, float* panel) {
  const bool direct = kernel == kAvx512 && nr == width && kc % 16 == 0 && scales == nullptr;
  if (!direct) {
    widenRows(type, w + *compute::rowBytes(type, k0), rowBytes, nr, kc, rows);
    if (scales != nullptr) {
      for (int j = 0; j < nr; ++j) {
        float* row = rows + j * kc;
        const float scale = scales[j];
        for (int64_t kk = 0; kk < kc; ++kk) row[kk] /= scale;
      }
    }
    std::fill(rows + nr * kc, rows + width * kc, 0.0f);
  }
  int64_t kk0 = kernel == kAvx512 ? packAvx512(type, w, rowBytes, direct, width, k0, kc, rows, panel) : 0;
  if (kernel != kPortable && kk0 < kc) {
    kk0 += transposeAvx2(rows + kk0, width, kc, kc - kk0, panel + kk0 * width);
  }
  for (int64_t kk = kk0; kk < kc; ++kk) {
    for (int j = 0; j < width; ++j) panel[kk * width + j] = rows[j * kc + kk];
  }
}

// dst[kk * r + i] = src[i * lda + kk] for i < r (8 <= r <= 16) and the
// whole groups of eight kk < kc, as two groups of eight rows that overlap
// when r < 16; gives how many kk it did.
__attribute__((target("avx2"))) int64_t packBlockAvx2(const float* src, int64_t lda, int64_t r, int64_t kc,
                                                      float* dst) {
  int64_t kk = 0;
  for (; kk + 8 <= kc; kk += 8) {
    transpose8(src + kk, lda, dst + kk * r, r);
    transpose8(src + (r - 8) * lda + kk, lda, dst + kk * r + r - 8, r);
  }
  return kk;
}

// Asks for the weights of rows [0, rows) at w, `bytes` of each, to be
// brought into the cache ahead of their widening.
void prefetchRows(const std::uint8_t* w, std::size_t rowBytes, int64_t rows, std::size_t bytes) {
  for (int64_t row = 0; row < rows; ++row) {
    for (std::size_t offset = 0; offset < bytes + 63; offset += 64) __builtin_prefetch(w + row * rowBytes + offset);
  }
}

// Scratch of each thread, grown as needed and kept.
float* threadScratch(std::size_t floats) {
  struct Buffer {
    float* data = nullptr;
    std::size_t size = 0;
    ~Buffer() { ::operator delete[](data, std::align_val_t{kAlignment}); }
  };
  thread_local Buffer buffer;
  if (buffer.size < floats) {
    ::operator delete[](buffer.data, std::align_val_t{kAlignment});
    buffer.data = nullptr;
    buffer.data = static_cast<float*>(::operator new[](floats * sizeof(float), std::align_val_t{kAlignment}));
    buffer.size = floats;
  }
  return buffer.data;
}

}  // namespace

void PackedActivations::Free::operator()(float* p) const { ::operator delete[](p, std::align_val_t{kAlignment}); }

void PackedActivations::reset(std::int64_t m, std::int64_t k) {
  kernel_ = chooseKernel();
  blockRows_ = blockRowsOf(kernel_);
  panelWidth_ = panelWidthOf(kernel_);
  m_ = m;
  k_ = k;
  const std::size_t needed = static_cast<std::size_t>(blocks() * blockRows_ * k);
  if (needed > capacity_) {
    data_.reset();
    data_.reset(static_cast<float*>(::operator new[](needed * sizeof(float), std::align_val_t{kAlignment})));
    capacity_ = needed;
  }
}

void PackedActivations::pack(const float* a, std::int64_t lda, std::int64_t begin, std::int64_t end) {
  // Part by part of the inner dimension, each part's blocks together:
  // block b's values [k0, k0 + kc) at (k0 * blocks() + b * kc) * r.
  const std::int64_t r = blockRows_, part = innerPart(k_);
  for (std::int64_t k0 = 0; k0 < k_; k0 += part) {
    const std::int64_t kc = std::min(part, k_ - k0);
    for (std::int64_t block = begin; block < end; ++block) {
      float* dst = data_.get() + (k0 * blocks() + block * kc) * r;
      const std::int64_t first = block * r, rows = std::min(r, m_ - first);
      std::int64_t done = 0;
      if (kernel_ != kPortable && rows == r && r >= 8) done = packBlockAvx2(a + first * lda + k0, lda, r, kc, dst);
      for (std::int64_t i = 0; i < rows; ++i) {
        const float* src = a + (first + i) * lda + k0;
        for (std::int64_t kk = done; kk < kc; ++kk) dst[kk * r + i] = src[kk];
      }
      for (std::int64_t i = rows; i < r; ++i) {
        for (std::int64_t kk = 0; kk < kc; ++kk) dst[kk * r + i] = 0.0f;
      }
    }
  }
}

void PackedActivations::release() {
  data_.reset();
  capacity_ = 0;
  m_ = k_ = 0;
}

void multiplyWeightRows(const PackedActivations& a, TensorType type, const std::uint8_t* w, std::size_t rowBytes,
                        std::int64_t rows, const WeightProductOptions& options, float* c, std::int64_t ldc) {
  const int kernel = WeightGemmAccess::kernel(a);
  const int r = blockRowsOf(kernel), width = panelWidthOf(kernel);
  const std::int64_t m = a.rows(), k = a.cols(), blocks = a.blocks();
  if (m == 0 || rows == 0) return;
  const std::int64_t part = innerPart(k);
  float* scratch = threadScratch(static_cast<std::size_t>(2 * width * part));
  float* widened = scratch;
  float* panel = scratch + width * part;
  const float* packed = WeightGemmAccess::data(a);
  auto* run = kernel == kAvx512 ? kernelAvx512 : kernel == kAvx2 ? kernelAvx2 : kernelPortable;
  // Part by part of the inner dimension, so that A's part (m x part) stays
  // in the second-level cache while every panel of the rows passes it.
  for (std::int64_t k0 = 0; k0 < k; k0 += part) {
    const std::int64_t kc = std::min(part, k - k0);
    for (std::int64_t j0 = 0; j0 < rows; j0 += width) {
      const int nr = static_cast<int>(std::min<std::int64_t>(width, rows - j0));
      packWeights(kernel, type, w + j0 * rowBytes, rowBytes, options.rowScales ? options.rowScales + j0 : nullptr, nr,
                  width, k0, kc, widened, panel);
      const bool first = k0 == 0, last = k0 + kc >= k;
      const Store store{options.alpha, first ? options.beta : 1.0f, !first || options.beta != 0.0f,
                        last && options.bias ? options.bias + j0 : nullptr, last && options.gelu};
      // The next panel's weights are fetched while this one is multiplied,
      // a share of its rows per block.
      const bool lastPanel = j0 + width >= rows;
      const std::int64_t nextK0 = lastPanel ? k0 + part : k0, nextJ0 = lastPanel ? 0 : j0 + width;
      const std::int64_t nextRows = nextK0 < k ? std::min<std::int64_t>(width, rows - nextJ0) : 0;
      const std::uint8_t* next = nextRows > 0 ? w + nextJ0 * rowBytes + *compute::rowBytes(type, nextK0) : nullptr;
      const std::size_t nextBytes = nextRows > 0 ? *compute::rowBytes(type, std::min(part, k - nextK0)) : 0;
      for (std::int64_t block = 0; block < blocks; ++block) {
        const std::int64_t p0 = nextRows * block / blocks, p1 = nextRows * (block + 1) / blocks;
        prefetchRows(next + p0 * rowBytes, rowBytes, p1 - p0, nextBytes);
        run(packed + (k0 * blocks + block * kc) * r, panel, kc, c + block * r * ldc + j0, ldc,
            static_cast<int>(std::min<std::int64_t>(r, m - block * r)), nr, store);
      }
    }
  }
}

}  // namespace velquarin::compute
