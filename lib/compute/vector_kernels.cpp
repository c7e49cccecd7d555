#include "compute/vector_kernels.h"

#include "compute/cpu_features.h"
#include "compute/kernels.h"
#include "compute/quantized_dot.h"
#include "compute/simd.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

// GCC 12 takes the "undefined" pass-through operand of the AVX-512
// intrinsics for an uninitialised variable once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace velquarin::compute {
namespace {

bool detectVectorKernels() {
  const CpuFeatures& cpu = cpuFeatures();
  return cpu.avx2 && cpu.fma && cpu.f16c;
}

const bool kVector = detectVectorKernels();
const bool kAvx512 = kVector && cpuFeatures().avx512f;

float dotScalar(const float* a, const float* b, int64_t n) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b, int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// One f16 row against one vector, converting eight halves at a time.
// `w` need not be aligned: rows start wherever the file put them.
__attribute__((target("avx2,fma,f16c"))) float dotF16Avx2(const uint8_t* w, const float* x, int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i h01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * i));
    const __m256i h23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * i + 32));
    s0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_castsi256_si128(h01)), _mm256_loadu_ps(x + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_extracti128_si256(h01, 1)), _mm256_loadu_ps(x + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_castsi256_si128(h23)), _mm256_loadu_ps(x + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_extracti128_si256(h23, 1)), _mm256_loadu_ps(x + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i));
    s0 = _mm256_fmadd_ps(_mm256_cvtph_ps(h), _mm256_loadu_ps(x + i), s0);
  }
  float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) {
    uint16_t half;
    std::memcpy(&half, w + 2 * i, 2);
    sum += f16ToF32(half) * x[i];
  }
  return sum;
}

// What the row kernels need of a stored type: bytes per value, sixteen or
// eight values widened to f32, one value, and the row's divisor (int8 rows
// are their integers over the row's scale; f16 rows have none).
struct F16Values {
  static constexpr size_t kBytes = 2;
  static constexpr bool kDivided = false;
  __attribute__((target("avx512f"))) static __m512 wide16(const uint8_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  __attribute__((target("avx2,f16c"))) static __m256 wide8(const uint8_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static float one(const uint8_t* p) {
    uint16_t half;
    std::memcpy(&half, p, 2);
    return f16ToF32(half);
  }
};

struct I8Values {
  static constexpr size_t kBytes = 1;
  static constexpr bool kDivided = true;
  __attribute__((target("avx512f"))) static __m512 wide16(const uint8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  __attribute__((target("avx2"))) static __m256 wide8(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static float one(const uint8_t* p) { return static_cast<float>(static_cast<int8_t>(*p)); }
};

// One row against B vectors (stride cols): each group of values is widened
// once and used for every vector. The sums are not yet divided.
template <class Values, int B>
__attribute__((target("avx2,fma,f16c"))) void dotMultiAvx2(const uint8_t* w, const float* x, int64_t cols, float* out) {
  __m256 acc[B];
  for (int k = 0; k < B; ++k) acc[k] = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= cols; i += 8) {
    const __m256 wv = Values::wide8(w + Values::kBytes * i);
    for (int k = 0; k < B; ++k) acc[k] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + k * cols + i), acc[k]);
  }
  for (int k = 0; k < B; ++k) {
    float sum = horizontalSum(acc[k]);
    for (int64_t j = i; j < cols; ++j) sum += Values::one(w + Values::kBytes * j) * x[k * cols + j];
    out[k] = sum;
  }
}

template <class Values, int B>
__attribute__((target("avx512f"))) void dotMultiAvx512(const uint8_t* w, const float* x, int64_t cols, float* out) {
  __m512 acc[B];
  for (int k = 0; k < B; ++k) acc[k] = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= cols; i += 16) {
    const __m512 wv = Values::wide16(w + Values::kBytes * i);
    for (int k = 0; k < B; ++k) acc[k] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(x + k * cols + i), acc[k]);
  }
  for (int k = 0; k < B; ++k) {
    float sum = _mm512_reduce_add_ps(acc[k]);
    for (int64_t j = i; j < cols; ++j) sum += Values::one(w + Values::kBytes * j) * x[k * cols + j];
    out[k] = sum;
  }
}

// f16 rows keep the eight-wide form they have always had; int8 rows take
// sixteen at a time where AVX-512 is there.
template <class Values, int B>
void dotMultiOf(const uint8_t* w, const float* x, int64_t cols, float* out) {
  if (Values::kDivided && kAvx512) {
    dotMultiAvx512<Values, B>(w, x, cols, out);
  } else {
    dotMultiAvx2<Values, B>(w, x, cols, out);
  }
}

template <class Values>
void dotMulti(const uint8_t* w, const float* x, int batch, int64_t cols, float* out) {
  switch (batch) {
    case 1: dotMultiOf<Values, 1>(w, x, cols, out); break;
    case 2: dotMultiOf<Values, 2>(w, x, cols, out); break;
    case 3: dotMultiOf<Values, 3>(w, x, cols, out); break;
    case 4: dotMultiOf<Values, 4>(w, x, cols, out); break;
    case 5: dotMultiOf<Values, 5>(w, x, cols, out); break;
    case 6: dotMultiOf<Values, 6>(w, x, cols, out); break;
    case 7: dotMultiOf<Values, 7>(w, x, cols, out); break;
    default: dotMultiOf<Values, 8>(w, x, cols, out); break;
  }
}

__attribute__((target("avx2,fma,f16c"))) void addScaledF16Avx2(float a, const uint16_t* halves, float* y, int64_t n) {
  const __m256 scale = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i)));
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(scale, v, _mm256_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] += a * f16ToF32(halves[i]);
}

}  // namespace

bool vectorKernelsAvailable() { return kVector; }

float dotF16(const uint16_t* halves, const float* x, int64_t n) {
  if (kVector) return dotF16Avx2(reinterpret_cast<const uint8_t*>(halves), x, n);
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += f16ToF32(halves[i]) * x[i];
  return sum;
}

void addScaledF16(float a, const uint16_t* halves, float* y, int64_t n) {
  if (kVector) {
    addScaledF16Avx2(a, halves, y, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) y[i] += a * f16ToF32(halves[i]);
}

namespace {

__attribute__((target("avx512f"))) inline __m512 half16(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// A head of Whisper's width (64) with its query in four registers and its
// result kept in four more while the values stream past.
__attribute__((target("avx512f"))) void attendF16Head64Avx512(const float* q, const uint16_t* keys,
                                                              const uint16_t* values, int64_t n, int64_t stride,
                                                              float* scores, float* out) {
  const __m512 q0 = _mm512_loadu_ps(q), q1 = _mm512_loadu_ps(q + 16), q2 = _mm512_loadu_ps(q + 32),
               q3 = _mm512_loadu_ps(q + 48);
  for (int64_t j = 0; j < n; ++j) {
    const uint16_t* key = keys + j * stride;
    _mm_prefetch(reinterpret_cast<const char*>(key + 8 * stride), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(key + 8 * stride + 32), _MM_HINT_T0);
    __m512 sum = _mm512_mul_ps(half16(key), q0);
    sum = _mm512_fmadd_ps(half16(key + 16), q1, sum);
    sum = _mm512_fmadd_ps(half16(key + 32), q2, sum);
    sum = _mm512_fmadd_ps(half16(key + 48), q3, sum);
    scores[j] = _mm512_reduce_add_ps(sum);
  }
  softmaxFastInPlace(scores, static_cast<size_t>(n));
  __m512 o0 = _mm512_setzero_ps(), o1 = _mm512_setzero_ps(), o2 = _mm512_setzero_ps(), o3 = _mm512_setzero_ps();
  for (int64_t j = 0; j < n; ++j) {
    const uint16_t* value = values + j * stride;
    _mm_prefetch(reinterpret_cast<const char*>(value + 8 * stride), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(value + 8 * stride + 32), _MM_HINT_T0);
    const __m512 weight = _mm512_set1_ps(scores[j]);
    o0 = _mm512_fmadd_ps(weight, half16(value), o0);
    o1 = _mm512_fmadd_ps(weight, half16(value + 16), o1);
    o2 = _mm512_fmadd_ps(weight, half16(value + 32), o2);
    o3 = _mm512_fmadd_ps(weight, half16(value + 48), o3);
  }
  _mm512_storeu_ps(out, o0);
  _mm512_storeu_ps(out + 16, o1);
  _mm512_storeu_ps(out + 32, o2);
  _mm512_storeu_ps(out + 48, o3);
}

// attendF16Head64Avx512 on eight lanes, to the bit: a key's products go to
// the same lanes in the same order, and the two halves of each 512-bit sum
// are added before its lanes are.
__attribute__((target("avx2,fma,f16c"))) inline __m256 half8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2,fma,f16c"))) void attendF16Head64Avx2(const float* q, const uint16_t* keys,
                                                                  const uint16_t* values, int64_t n, int64_t stride,
                                                                  float* scores, float* out) {
  __m256 query[8];
  for (int i = 0; i < 8; ++i) query[i] = _mm256_loadu_ps(q + 8 * i);
  for (int64_t j = 0; j < n; ++j) {
    const uint16_t* key = keys + j * stride;
    _mm_prefetch(reinterpret_cast<const char*>(key + 8 * stride), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(key + 8 * stride + 32), _MM_HINT_T0);
    // Lanes 0-7 of the 512-bit sum hold values 16 m + 0..7, lanes 8-15 16 m + 8..15.
    __m256 low = _mm256_mul_ps(half8(key), query[0]);
    __m256 high = _mm256_mul_ps(half8(key + 8), query[1]);
    for (int m = 1; m < 4; ++m) {
      low = _mm256_fmadd_ps(half8(key + 16 * m), query[2 * m], low);
      high = _mm256_fmadd_ps(half8(key + 16 * m + 8), query[2 * m + 1], high);
    }
    scores[j] = horizontalSum(_mm256_add_ps(low, high));
  }
  softmaxFastInPlace(scores, static_cast<size_t>(n));
  __m256 sum[8];
  for (int i = 0; i < 8; ++i) sum[i] = _mm256_setzero_ps();
  for (int64_t j = 0; j < n; ++j) {
    const uint16_t* value = values + j * stride;
    _mm_prefetch(reinterpret_cast<const char*>(value + 8 * stride), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(value + 8 * stride + 32), _MM_HINT_T0);
    const __m256 weight = _mm256_set1_ps(scores[j]);
    for (int i = 0; i < 8; ++i) sum[i] = _mm256_fmadd_ps(weight, half8(value + 8 * i), sum[i]);
  }
  for (int i = 0; i < 8; ++i) _mm256_storeu_ps(out + 8 * i, sum[i]);
}

}  // namespace

void attendHead(const float* q, const uint16_t* keys, const uint16_t* values, int64_t n, int64_t stride, int64_t d,
                float* scores, float* out) {
  if (kAvx512 && d == 64) {
    attendF16Head64Avx512(q, keys, values, n, stride, scores, out);
    return;
  }
  if (kVector && d == 64) {
    attendF16Head64Avx2(q, keys, values, n, stride, scores, out);
    return;
  }
  for (int64_t j = 0; j < n; ++j) scores[j] = dotF16(keys + j * stride, q, d);
  softmaxFastInPlace(scores, static_cast<size_t>(n));
  std::fill(out, out + d, 0.0f);
  for (int64_t j = 0; j < n; ++j) addScaledF16(scores[j], values + j * stride, out, d);
}

void attendHead(const float* q, const float* keys, const float* values, int64_t n, int64_t stride, int64_t d,
                float* scores, float* out) {
  for (int64_t j = 0; j < n; ++j) scores[j] = dotF32(q, keys + j * stride, d);
  softmaxFastInPlace(scores, static_cast<size_t>(n));
  std::fill(out, out + d, 0.0f);
  for (int64_t j = 0; j < n; ++j) {
    const float w = scores[j];
    const float* value = values + j * stride;
    for (int64_t i = 0; i < d; ++i) out[i] += w * value[i];
  }
}

float dotF32(const float* a, const float* b, int64_t n) { return kVector ? dotAvx2(a, b, n) : dotScalar(a, b, n); }

namespace {

// How far ahead of the rows being dotted their successors' cache lines are
// asked for. A step streams every weight once, and the hardware prefetcher
// alone leaves each core well short of the memory's bandwidth. 4 KiB covers
// the memory's latency at one core's stream while the lines are still in the
// first-level cache when the rows reach them: from 16 KiB ahead one core
// streamed 5-10% slower.
constexpr size_t kPrefetchBytes = 4 * 1024;

// Asks for the cache lines of bytes [from, to) of a matrix whose bytes end at
// `size`, ahead of their use, with the given hint.
template <_mm_hint Hint = _MM_HINT_T0>
inline void prefetchBytes(const uint8_t* data, size_t from, size_t to, size_t size) {
  to = std::min(to, size);
  for (size_t at = from; at < to; at += 64) _mm_prefetch(reinterpret_cast<const char*>(data + at), Hint);
}

// The f16 and int8 rows against one vector ask for the rows ahead further
// off and as non-temporal lines: a weight is read once per step, so its
// lines need not be kept in the second-level cache on their way in, and the
// requests complete sooner. One core's f16 rows read a 1 GiB matrix at
// 28-29 GB/s with first-level requests 4 KiB ahead and at 32-33 GB/s with
// these, where a plain read ran at 33; the one-thread f16 step took 5-9%
// less. (As first-level requests, 8 KiB ahead was no faster than 4.)
constexpr size_t kStreamBytes = 8 * 1024;

inline void streamBytes(const uint8_t* data, size_t from, size_t to, size_t size) {
  prefetchBytes<_MM_HINT_NTA>(data, from, to, size);
}

}  // namespace

void warmRows(const WeightMatrix& w, int64_t rowBegin, int64_t rowEnd, size_t& budget) {
  if (!kVector || rowBegin >= rowEnd || budget == 0) return;
  const size_t from = static_cast<size_t>(rowBegin) * w.rowBytes;
  const size_t bytes = std::min(budget, static_cast<size_t>(rowEnd - rowBegin) * w.rowBytes);
  // The first lines go to the core's first-level cache, the rest to its second.
  const size_t near = std::min(bytes, kPrefetchBytes);
  prefetchBytes(w.data, from, from + near, from + bytes);
  for (size_t at = from + near; at < from + bytes; at += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(w.data + at), _MM_HINT_T1);
  }
  budget -= bytes;
}

namespace {

// On the 256-bit form, the row kStreamBytes ahead of the row at `at` is
// asked for a line or two per step of the row's loop, as the loop reads its
// own bytes: asked for all at once before the loop, two dozen requests
// filled the core's queue of misses and held up the loads behind them (one
// core's f16 step took some 8% longer). The 512-bit loop, with half the
// instructions per byte, read no faster for it and keeps the burst. Where
// the row's columns are not a multiple of 64, or the row ahead runs past the
// matrix's end, its bytes are asked for here instead, as far as the matrix
// goes; true when the loop asks.
inline bool askAheadInLoop(const WeightMatrix& w, size_t at, size_t size) {
  const size_t ahead = at + kStreamBytes;
  if (w.cols % 64 == 0 && ahead + w.rowBytes <= size) return true;
  streamBytes(w.data, ahead, ahead + w.rowBytes, size);
  return false;
}

// Rows against one vector, one row after another, so that a range of rows
// is one stream front to back, which the processor's own prefetcher follows
// as it follows a plain read (four rows side by side made four short streams
// that jump every few kilobytes, and one core streamed up to half as fast).
// Each row keeps four chains of sums, over values 64 apart, so that the
// multiply-adds do not wait on each other; an int8 row's dot is divided by
// its scale at the end.
template <class Values>
__attribute__((target("avx512f"))) void rowsAvx512(const WeightMatrix& w, const float* x, float* y, const float* bias,
                                                   int64_t begin, int64_t end) {
  const int64_t cols = w.cols;
  const size_t size = static_cast<size_t>(w.rows) * w.rowBytes;
  constexpr size_t kStep = 16 * Values::kBytes;
  // The first rows of the range are asked for too: nobody prefetched them.
  prefetchBytes(w.data, static_cast<size_t>(begin) * w.rowBytes, static_cast<size_t>(begin) * w.rowBytes + kStreamBytes,
                size);
  for (int64_t r = begin; r < end; ++r) {
    const size_t at = static_cast<size_t>(r) * w.rowBytes;
    streamBytes(w.data, at + kStreamBytes, at + kStreamBytes + w.rowBytes, size);
    const uint8_t* row = w.data + at;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 64 <= cols; i += 64) {
      const uint8_t* p = row + Values::kBytes * static_cast<size_t>(i);
      a0 = _mm512_fmadd_ps(Values::wide16(p), _mm512_loadu_ps(x + i), a0);
      a1 = _mm512_fmadd_ps(Values::wide16(p + kStep), _mm512_loadu_ps(x + i + 16), a1);
      a2 = _mm512_fmadd_ps(Values::wide16(p + 2 * kStep), _mm512_loadu_ps(x + i + 32), a2);
      a3 = _mm512_fmadd_ps(Values::wide16(p + 3 * kStep), _mm512_loadu_ps(x + i + 48), a3);
    }
    for (; i + 16 <= cols; i += 16) {
      a0 = _mm512_fmadd_ps(Values::wide16(row + Values::kBytes * static_cast<size_t>(i)), _mm512_loadu_ps(x + i), a0);
    }
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
    for (; i < cols; ++i) sum += Values::one(row + Values::kBytes * i) * x[i];
    if (Values::kDivided) sum /= w.scales[r];
    y[r] = sum + (bias ? bias[r] : 0.0f);
  }
}

// The same sums as rowsAvx512, to the bit: each 512-bit chain is two here
// (its low and high eight lanes), the same products go to the same lanes in
// the same order, and the halves are added before the lanes are, as the
// 512-bit reduction adds them.
template <class Values>
__attribute__((target("avx2,fma,f16c"))) void rowsAvx2(const WeightMatrix& w, const float* x, float* y,
                                                       const float* bias, int64_t begin, int64_t end) {
  const int64_t cols = w.cols;
  const size_t size = static_cast<size_t>(w.rows) * w.rowBytes;
  constexpr size_t kHalf = 8 * Values::kBytes;
  prefetchBytes(w.data, static_cast<size_t>(begin) * w.rowBytes, static_cast<size_t>(begin) * w.rowBytes + kStreamBytes,
                size);
  for (int64_t r = begin; r < end; ++r) {
    const size_t at = static_cast<size_t>(r) * w.rowBytes;
    const bool spread = askAheadInLoop(w, at, size);
    const uint8_t* row = w.data + at;
    __m256 low[4], high[4];
    for (int k = 0; k < 4; ++k) low[k] = high[k] = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 64 <= cols; i += 64) {
      const uint8_t* p = row + Values::kBytes * static_cast<size_t>(i);
      if (spread) streamBytes(p + kStreamBytes, 0, 64 * Values::kBytes, 64 * Values::kBytes);
      for (int k = 0; k < 4; ++k) {
        low[k] = _mm256_fmadd_ps(Values::wide8(p + 2 * k * kHalf), _mm256_loadu_ps(x + i + 16 * k), low[k]);
        high[k] = _mm256_fmadd_ps(Values::wide8(p + (2 * k + 1) * kHalf), _mm256_loadu_ps(x + i + 16 * k + 8), high[k]);
      }
    }
    for (; i + 16 <= cols; i += 16) {
      const uint8_t* p = row + Values::kBytes * static_cast<size_t>(i);
      low[0] = _mm256_fmadd_ps(Values::wide8(p), _mm256_loadu_ps(x + i), low[0]);
      high[0] = _mm256_fmadd_ps(Values::wide8(p + kHalf), _mm256_loadu_ps(x + i + 8), high[0]);
    }
    const __m256 l = _mm256_add_ps(_mm256_add_ps(low[0], low[1]), _mm256_add_ps(low[2], low[3]));
    const __m256 h = _mm256_add_ps(_mm256_add_ps(high[0], high[1]), _mm256_add_ps(high[2], high[3]));
    float sum = horizontalSum(_mm256_add_ps(l, h));
    for (; i < cols; ++i) sum += Values::one(row + Values::kBytes * i) * x[i];
    if (Values::kDivided) sum /= w.scales[r];
    y[r] = sum + (bias ? bias[r] : 0.0f);
  }
}

// The rows of one stored type against one vector, on the calling thread.
template <class Values>
void rowsOf(const WeightMatrix& w, const float* x, float* y, const float* bias, int64_t begin, int64_t end) {
  if (kAvx512) {
    rowsAvx512<Values>(w, x, y, bias, begin, end);
  } else {
    rowsAvx2<Values>(w, x, y, bias, begin, end);
  }
}

template <class Values>
void storedRows(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, int64_t rowBegin,
                int64_t rowEnd) {
  const int64_t cols = w.cols;
  const size_t size = static_cast<size_t>(w.rows) * w.rowBytes;
  if (batch == 1) {
    rowsOf<Values>(w, x, y, bias, rowBegin, rowEnd);
    return;
  }
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    const size_t at = static_cast<size_t>(r) * w.rowBytes;
    prefetchBytes(w.data, at + kPrefetchBytes, at + kPrefetchBytes + w.rowBytes, size);
    const uint8_t* row = w.data + at;
    const float b = bias ? bias[r] : 0.0f;
    float sums[8];
    for (int k0 = 0; k0 < batch; k0 += 8) {
      const int n = std::min(8, batch - k0);
      dotMulti<Values>(row, x + k0 * cols, n, cols, sums);
      for (int k = 0; k < n; ++k) {
        if (Values::kDivided) sums[k] /= w.scales[r];
        y[(k0 + k) * w.rows + r] = sums[k] + b;
      }
    }
  }
}

}  // namespace

void matVecRows(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, int64_t rowBegin,
                int64_t rowEnd) {
  if (kVector && w.type == TensorType::F16) {
    storedRows<F16Values>(w, x, batch, y, bias, rowBegin, rowEnd);
    return;
  }
  if (kVector && w.type == TensorType::I8) {
    storedRows<I8Values>(w, x, batch, y, bias, rowBegin, rowEnd);
    return;
  }
  const int64_t cols = w.cols;
  const size_t size = static_cast<size_t>(w.rows) * w.rowBytes;
  thread_local std::vector<float> rowBuffer;
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    const size_t at = static_cast<size_t>(r) * w.rowBytes;
    const uint8_t* row = w.data + at;
    const float b = bias ? bias[r] : 0.0f;
    if (kVector) prefetchBytes(w.data, at + kPrefetchBytes, at + kPrefetchBytes + w.rowBytes, size);
    if (w.type == TensorType::F32) {
      // Weights come from a byte stream, so a row need not be 4-byte aligned.
      if ((reinterpret_cast<uintptr_t>(row) & 3u) == 0) {
        const float* values = reinterpret_cast<const float*>(row);
        for (int k = 0; k < batch; ++k) y[k * w.rows + r] = dotF32(values, x + k * cols, cols) + b;
        continue;
      }
    }
    rowBuffer.resize(static_cast<size_t>(cols));
    dequantizeRow(w.type, row, rowBuffer.data(), cols);
    // I8 rows widen to their integers; the scale divides each dot.
    const float divisor = w.type == TensorType::I8 ? w.scales[r] : 1.0f;
    for (int k = 0; k < batch; ++k) y[k * w.rows + r] = dotF32(rowBuffer.data(), x + k * cols, cols) / divisor + b;
  }
}

namespace {

// Row r of a paired matrix in the file's layout, in this thread's
// buffer; any other row as it is.
const uint8_t* fileLayoutRow(const WeightMatrix& w, int64_t r) {
  const uint8_t* row = w.data + static_cast<size_t>(r) * w.rowBytes;
  if (!w.paired || r >= w.rows / 4 * 4) return row;
  thread_local std::vector<uint8_t> buffer;
  buffer.resize(w.rowBytes);
  unpairRow(w.type, w.data, w.rowBytes, w.rows, r, buffer.data());
  return buffer.data();
}

}  // namespace

void weightRowToF32(const WeightMatrix& w, int64_t r, float* out) {
  dequantizeRow(w.type, fileLayoutRow(w, r), out, w.cols);
  if (w.type != TensorType::I8) return;
  const float scale = w.scales[r];
  for (int64_t i = 0; i < w.cols; ++i) out[i] /= scale;
}

namespace {

// The activations of one product: f32, plus their 8-bit blocks when the
// weights are quantised (made once per product, not once per row).
struct ProductInput {
  const float* x = nullptr;
  const Q8Block* blocks = nullptr;
  const PairInputs* pairs = nullptr;  // for paired weights (none for one block)
};

ProductInput prepareInput(const WeightMatrix& w, const float* x, int batch, ProductStorage& storage) {
  if (!isQuantized(w.type)) return {x, nullptr};
  const int64_t blocks = w.cols / 32;
  storage.blocks.resize(static_cast<size_t>(batch * blocks));
  for (int k = 0; k < batch; ++k) quantizeRowQ8(x + k * w.cols, w.cols, storage.blocks.data() + k * blocks);
  if (!w.paired) return {x, storage.blocks.data()};
  const int64_t pairs = blocks / 2;
  storage.pairs.resize(static_cast<size_t>(batch * pairs));
  for (int k = 0; k < batch; ++k) {
    preparePairInputs(w.type, storage.blocks.data() + k * blocks, blocks, storage.pairs.data() + k * pairs);
  }
  return {x, storage.blocks.data(), storage.pairs.data()};
}

void productRows(const WeightMatrix& w, const ProductInput& in, int batch, float* y, const float* bias,
                 int64_t rowBegin, int64_t rowEnd) {
  if (in.blocks == nullptr) {
    matVecRows(w, in.x, batch, y, bias, rowBegin, rowEnd);
    return;
  }
  const int64_t blocks = w.cols / 32;
  const DotIsa isa = activeDotIsa();
  // Prefetches run on past the end of this range, as the f16 rows' do: a
  // thread takes the parts of its own lane one after another, so the rows
  // after this range are most likely the ones it reads next.
  const size_t matrixEnd = static_cast<size_t>(w.rows) * w.rowBytes;
  const int wide = std::min(8, batch), rest = batch % 8;
  const QuantizedRowKernel full = quantizedRowKernel(isa, w.type, wide);
  const QuantizedRowKernel last = rest > 0 && batch > 8 ? quantizedRowKernel(isa, w.type, rest) : full;
  float sums[16];
  const PairedKernel paired = w.paired ? pairedKernel(isa, w.type) : nullptr;
  if (paired != nullptr || batch == 1) {
    const QuantizedFourRowKernel four = paired ? nullptr : quantizedFourRowKernel(isa, w.type);
    // Paired rows go four at a time from a multiple of four; the rows after
    // the last whole four are in the file's layout.
    const int64_t fourEnd = paired ? std::min(rowEnd, w.rows / 4 * 4) : rowEnd;
    if (paired ? rowBegin % 4 == 0 : four != nullptr) {
      // The first rows of the range are asked for too: nobody prefetched them.
      const size_t first = static_cast<size_t>(rowBegin) * w.rowBytes;
      prefetchBytes(w.data, first, first + kPrefetchBytes, matrixEnd);
      const int64_t pairs = blocks / 2;
      // Where the 512-bit form runs, eight rows at a time while there are.
      if (const PairedEightKernel eight = paired ? pairedEightKernel(isa, w.type) : nullptr) {
        float eightSums[32];
        for (; rowBegin + 8 <= fourEnd; rowBegin += 8) {
          const size_t at = static_cast<size_t>(rowBegin) * w.rowBytes;
          prefetchBytes(w.data, at + kPrefetchBytes, at + kPrefetchBytes + 8 * w.rowBytes, matrixEnd);
          for (int k0 = 0; k0 < batch; k0 += 4) {
            const int n = std::min(4, batch - k0);
            eight(w.data + at, w.rowBytes, in.blocks + k0 * blocks, in.pairs + k0 * pairs, blocks, n, eightSums);
            for (int k = 0; k < n; ++k) {
              for (int i = 0; i < 8; ++i) {
                y[(k0 + k) * w.rows + rowBegin + i] = eightSums[8 * k + i] + (bias ? bias[rowBegin + i] : 0.0f);
              }
            }
          }
        }
      }
      for (; rowBegin + 4 <= fourEnd; rowBegin += 4) {
        const size_t at = static_cast<size_t>(rowBegin) * w.rowBytes;
        // The paired kernel asks for the rows ahead as it goes (one burst of
        // 33 lines before it held up its own loads) where they are whole
        // pairs inside the matrix; otherwise they are asked for here.
        const size_t aheadAt = at + kPrefetchBytes;
        const bool inKernel = paired && blocks % 2 == 0 && aheadAt + 4 * w.rowBytes <= matrixEnd;
        if (!inKernel) prefetchBytes(w.data, aheadAt, aheadAt + 4 * w.rowBytes, matrixEnd);
        for (int k0 = 0; k0 < batch; k0 += 4) {
          const int n = std::min(4, batch - k0);
          if (paired) {
            paired(w.data + at, in.blocks + k0 * blocks, in.pairs + k0 * pairs, blocks, n, sums,
                   inKernel && k0 == 0 ? w.data + aheadAt : nullptr);
          } else {
            four(w.data + at, w.rowBytes, in.blocks, blocks, sums);
          }
          for (int k = 0; k < n; ++k) {
            for (int i = 0; i < 4; ++i) {
              y[(k0 + k) * w.rows + rowBegin + i] = sums[4 * k + i] + (bias ? bias[rowBegin + i] : 0.0f);
            }
          }
        }
      }
    }
  }
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    const size_t at = static_cast<size_t>(r) * w.rowBytes;
    // Paired rows are read back in the file's layout, once for all vectors.
    const uint8_t* row = fileLayoutRow(w, r);
    const float b = bias ? bias[r] : 0.0f;
    if (isa != DotIsa::Scalar) prefetchBytes(w.data, at + kPrefetchBytes, at + kPrefetchBytes + w.rowBytes, matrixEnd);
    for (int k0 = 0; k0 < batch; k0 += 8) {
      const int n = std::min(8, batch - k0);
      (n == wide ? full : last)(row, in.blocks + k0 * blocks, blocks, sums);
      for (int k = 0; k < n; ++k) y[(k0 + k) * w.rows + r] = sums[k] + b;
    }
  }
}

}  // namespace

int64_t ProductGroup::blockRows(const WeightMatrix& w) {
  constexpr size_t kLeastBytes = 32 * 1024;
  const size_t sixteen = 16 * std::max<size_t>(1, w.rowBytes);
  return 16 * static_cast<int64_t>(std::max<size_t>(1, kLeastBytes / sixteen));
}

void ProductGroup::prepare(const MatVecJob* jobs, int nJobs, int batch) {
  jobs_.assign(jobs, jobs + nJobs);
  batch_ = batch;
  if (storage_.size() < static_cast<size_t>(nJobs)) storage_.resize(static_cast<size_t>(nJobs));
  blocks_.assign(static_cast<size_t>(nJobs), nullptr);
  pairs_.assign(static_cast<size_t>(nJobs), nullptr);
  firstBlock_.assign(static_cast<size_t>(nJobs) + 1, 0);
  for (int j = 0; j < nJobs; ++j) {
    const size_t at = static_cast<size_t>(j);
    // Projections of the same input of the same type and layout share its blocks.
    const bool shared = j > 0 && jobs[j].x == jobs[j - 1].x && jobs[j].w->type == jobs[j - 1].w->type &&
                        jobs[j].w->cols == jobs[j - 1].w->cols && jobs[j].w->paired == jobs[j - 1].w->paired;
    if (shared) {
      blocks_[at] = blocks_[at - 1];
      pairs_[at] = pairs_[at - 1];
    } else {
      const ProductInput in = prepareInput(*jobs[j].w, jobs[j].x, batch, storage_[at]);
      blocks_[at] = in.blocks;
      pairs_[at] = in.pairs;
    }
    firstBlock_[at + 1] = firstBlock_[at] + blocksOf(*jobs[j].w);
  }
}

void ProductGroup::runRows(int job, int64_t rowBegin, int64_t rowEnd) const {
  const MatVecJob& p = jobs_[static_cast<size_t>(job)];
  const size_t at = static_cast<size_t>(job);
  productRows(*p.w, {p.x, blocks_[at], pairs_[at]}, batch_, p.y, p.bias, rowBegin, rowEnd);
  if (p.activation != nullptr) {
    for (int k = 0; k < batch_; ++k) p.activation(p.y + k * p.w->rows + rowBegin, rowEnd - rowBegin);
  }
  if (p.addTo == nullptr) return;
  for (int k = 0; k < batch_; ++k) {
    const int64_t at = k * p.w->rows;
    for (int64_t r = rowBegin; r < rowEnd; ++r) p.addTo[at + r] += p.y[at + r];
  }
}

void ProductGroup::run(int64_t begin, int64_t end) const {
  for (size_t j = 0; j < jobs_.size(); ++j) {
    const int64_t from = std::max(begin, firstBlock_[j]);
    const int64_t to = std::min(end, firstBlock_[j + 1]);
    if (from >= to) continue;
    const int64_t base = firstBlock_[j];
    const int64_t rows = blockRows(*jobs_[j].w);
    runRows(static_cast<int>(j), (from - base) * rows, std::min(jobs_[j].w->rows, (to - base) * rows));
  }
}

void matVecGroup(const MatVecJob* jobs, int nJobs, int batch, ThreadPool& pool) {
  // The caller's group, named so that the workers use it and not their own.
  thread_local ProductGroup callers;
  ProductGroup& group = callers;
  group.prepare(jobs, nJobs, batch);
  pool.parallelFor(group.blocks(), [&](int64_t begin, int64_t end) { group.run(begin, end); });
}

void matVec(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, ThreadPool& pool,
            ResultsActivation activation) {
  const MatVecJob job{&w, x, y, bias, activation};
  matVecGroup(&job, 1, batch, pool);
}

}  // namespace velquarin::compute

#pragma GCC diagnostic pop
