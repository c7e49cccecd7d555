/*
 * Computes f32 and f16 dot products, scaled adds and matrix-vector products over weight matrices,
 * for one vector or a batch of vectors stored back to back. A single CPU probe at start-up decides
 * whether the AVX2/FMA/F16C kernels or the scalar loops run. For quantised weights the activations
 * are first turned into 8-bit blocks and each row goes through quantizedRowDot; other types use
 * matVecRows. matVec and matVecGroup split the rows into 16-row blocks over the ThreadPool, and
 * every product writes vector k's result for row r at y[k * rows + r].
 */
#include "whisper/vector_kernels.h"

#include "whisper/cpu_features.h"
#include "whisper/quantized_dot.h"
#include "whisper/simd.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velquarin::whisper {
namespace {

bool detectVectorKernels() {
  const CpuFeatures& cpu = cpuFeatures();
  return cpu.avx2 && cpu.fma && cpu.f16c;
}

// Evaluated once during static initialisation. Every public entry checks it before reaching a
// target-attributed kernel, since those instructions cannot run on a processor without the three
// features.
const bool kVector = detectVectorKernels();

float dotScalar(const float* a, const float* b, int64_t n) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Four independent accumulators over 32-value steps, then 8-value steps into s0, then a scalar
// tail. For example, n = 45 takes one 32-step, one 8-step and 5 scalar terms. The summation order
// differs from dotScalar, so the two can differ in the last bits.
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
    // Each 32-byte load holds sixteen halves (byte offset 2 * i); its low and high 128-bit lanes
    // are converted as two groups of eight.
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

// One f16 row against B vectors (stride cols): each group of eight halves is
// converted once and used for every vector.
template <int B>
__attribute__((target("avx2,fma,f16c"))) void dotF16MultiAvx2(const uint8_t* w, const float* x, int64_t cols,
                                                              float* out) {
  // x holds B vectors of `cols` values each. There is one accumulator per vector and no 32-value
  // unrolling, and each vector finishes its own scalar tail from the shared index i.
  __m256 acc[B];
  for (int k = 0; k < B; ++k) acc[k] = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= cols; i += 8) {
    const __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    for (int k = 0; k < B; ++k) acc[k] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + k * cols + i), acc[k]);
  }
  for (int k = 0; k < B; ++k) {
    float sum = horizontalSum(acc[k]);
    for (int64_t j = i; j < cols; ++j) {
      uint16_t half;
      std::memcpy(&half, w + 2 * j, 2);
      sum += f16ToF32(half) * x[k * cols + j];
    }
    out[k] = sum;
  }
}

// Batches of 1 to 8 get their own instantiation; any other value takes the eight-vector path, so
// callers split larger batches first.
void dotF16Multi(const uint8_t* w, const float* x, int batch, int64_t cols, float* out) {
  switch (batch) {
    case 1: dotF16MultiAvx2<1>(w, x, cols, out); break;
    case 2: dotF16MultiAvx2<2>(w, x, cols, out); break;
    case 3: dotF16MultiAvx2<3>(w, x, cols, out); break;
    case 4: dotF16MultiAvx2<4>(w, x, cols, out); break;
    case 5: dotF16MultiAvx2<5>(w, x, cols, out); break;
    case 6: dotF16MultiAvx2<6>(w, x, cols, out); break;
    case 7: dotF16MultiAvx2<7>(w, x, cols, out); break;
    default: dotF16MultiAvx2<8>(w, x, cols, out); break;
  }
}

__attribute__((target("avx2,f16c"))) void f16RowToF32Avx2(const uint8_t* w, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) {
    uint16_t half;
    std::memcpy(&half, w + 2 * i, 2);
    out[i] = f16ToF32(half);
  }
}

// Computes y += a * halves, eight values per fused multiply-add, with a scalar tail for the last n
// % 8.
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
  // The same halves, viewed as bytes for the kernel that indexes rows by byte offset.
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

float dotF32(const float* a, const float* b, int64_t n) { return kVector ? dotAvx2(a, b, n) : dotScalar(a, b, n); }

// Aligned F32 rows are dotted in place, and F16 rows with vector kernels are dotted straight from
// the halves. Every other row is first decoded into rowBuffer by dequantizeRow, including F32 rows
// that are not 4-byte aligned. A null bias adds zero.
void matVecRows(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, int64_t rowBegin,
                int64_t rowEnd) {
  const int64_t cols = w.cols;
  // Per thread, so each pool thread keeps its own allocation across calls and never shares it.
  thread_local std::vector<float> rowBuffer;
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    const uint8_t* row = w.data + static_cast<size_t>(r) * w.rowBytes;
    const float b = bias ? bias[r] : 0.0f;
    if (w.type == TensorType::F32) {
      // Weights come from a byte stream, so a row need not be 4-byte aligned.
      if ((reinterpret_cast<uintptr_t>(row) & 3u) == 0) {
        const float* values = reinterpret_cast<const float*>(row);
        for (int k = 0; k < batch; ++k) y[k * w.rows + r] = dotF32(values, x + k * cols, cols) + b;
        continue;
      }
    } else if (w.type == TensorType::F16 && kVector) {
      if (batch == 1) {
        y[r] = dotF16Avx2(row, x, cols) + b;
        continue;
      }
      float sums[8];
      // Larger batches go in groups of eight. For example, batch 11 runs k0 = 0 with n = 8, then
      // k0 = 8 with n = 3.
      for (int k0 = 0; k0 < batch; k0 += 8) {
        const int n = std::min(8, batch - k0);
        dotF16Multi(row, x + k0 * cols, n, cols, sums);
        for (int k = 0; k < n; ++k) y[(k0 + k) * w.rows + r] = sums[k] + b;
      }
      continue;
    }
    rowBuffer.resize(static_cast<size_t>(cols));
    if (w.type == TensorType::F16 && kVector) {
      f16RowToF32Avx2(row, rowBuffer.data(), cols);
    } else {
      dequantizeRow(w.type, row, rowBuffer.data(), cols);
    }
    for (int k = 0; k < batch; ++k) y[k * w.rows + r] = dotF32(rowBuffer.data(), x + k * cols, cols) + b;
  }
}

namespace {

// The activations of one product: f32, plus their 8-bit blocks when the
// weights are quantised (made once per product, not once per row).
struct ProductInput {
  const float* x = nullptr;
  const Q8Block* blocks = nullptr;
};

// Only quantised types get blocks, and the block count covers whole groups of 32 values (cols 384
// gives 12). The returned pointer lives in the caller's storage and stays valid only until that
// storage is resized. A null `blocks` later sends productRows to matVecRows.
ProductInput prepareInput(const WeightMatrix& w, const float* x, int batch, std::vector<Q8Block>& storage) {
  if (!isQuantized(w.type)) return {x, nullptr};
  const int64_t blocks = w.cols / 32;
  storage.resize(static_cast<size_t>(batch * blocks));
  for (int k = 0; k < batch; ++k) quantizeRowQ8(x + k * w.cols, w.cols, storage.data() + k * blocks);
  return {x, storage.data()};
}

void productRows(const WeightMatrix& w, const ProductInput& in, int batch, float* y, const float* bias,
                 int64_t rowBegin, int64_t rowEnd) {
  if (in.blocks == nullptr) {
    matVecRows(w, in.x, batch, y, bias, rowBegin, rowEnd);
    return;
  }
  // Vector k0's blocks start at k0 * blocks, because each vector was quantised into `blocks`
  // consecutive entries.
  const int64_t blocks = w.cols / 32;
  const DotIsa isa = activeDotIsa();
  float sums[8];
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    const uint8_t* row = w.data + static_cast<size_t>(r) * w.rowBytes;
    const float b = bias ? bias[r] : 0.0f;
    for (int k0 = 0; k0 < batch; k0 += 8) {
      const int n = std::min(8, batch - k0);
      quantizedRowDot(isa, w.type, row, in.blocks + k0 * blocks, blocks, n, sums);
      for (int k = 0; k < n; ++k) y[(k0 + k) * w.rows + r] = sums[k] + b;
    }
  }
}

}  // namespace

// Quantisation runs once on the calling thread before the loop, and the parallel parts only read
// it.
void matVec(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, ThreadPool& pool) {
  thread_local std::vector<Q8Block> storage;
  const ProductInput in = prepareInput(w, x, batch, storage);
  // Blocks of 16 rows keep each thread's range of weights contiguous and large.
  const int64_t blocks = (w.rows + 15) / 16;
  pool.parallelFor(blocks, [&](int64_t begin, int64_t end) {
    productRows(w, in, batch, y, bias, begin * 16, std::min(w.rows, end * 16));
  });
}

// Joins the 16-row blocks of all jobs into one index range so a single parallelFor covers every
// projection. firstBlock holds prefix sums: jobs of 40 and 16 rows give {0, 3, 4}, and a part [2,
// 4) does rows 32 to 40 of job 0 and rows 0 to 16 of job 1.
void matVecGroup(const MatVecJob* jobs, int nJobs, int batch, ThreadPool& pool) {
  thread_local std::vector<std::vector<Q8Block>> storage;
  // The per-job storage only grows and is reused on later calls from this thread.
  if (storage.size() < static_cast<size_t>(nJobs)) storage.resize(static_cast<size_t>(nJobs));
  std::vector<ProductInput> inputs(static_cast<size_t>(nJobs));
  std::vector<int64_t> firstBlock(static_cast<size_t>(nJobs) + 1, 0);
  for (int j = 0; j < nJobs; ++j) {
    const size_t at = static_cast<size_t>(j);
    // Projections of the same input of the same type share its blocks.
    const bool shared = j > 0 && jobs[j].x == jobs[j - 1].x && jobs[j].w->type == jobs[j - 1].w->type &&
                        jobs[j].w->cols == jobs[j - 1].w->cols;
    // A job is compared only with the one just before it. A shared job reuses that job's input,
    // and its own storage slot stays untouched.
    inputs[at] = shared ? inputs[at - 1] : prepareInput(*jobs[j].w, jobs[j].x, batch, storage[at]);
    firstBlock[at + 1] = firstBlock[at] + (jobs[j].w->rows + 15) / 16;
  }
  pool.parallelFor(firstBlock.back(), [&](int64_t begin, int64_t end) {
    for (int j = 0; j < nJobs; ++j) {
      const size_t at = static_cast<size_t>(j);
      // Clips the part to this job's block range; jobs the part does not reach are skipped.
      const int64_t from = std::max(begin, firstBlock[at]);
      const int64_t to = std::min(end, firstBlock[at + 1]);
      if (from >= to) continue;
      const MatVecJob& job = jobs[j];
      const int64_t base = firstBlock[at];
      productRows(*job.w, inputs[at], batch, job.y, job.bias, (from - base) * 16, std::min(job.w->rows, (to - base) * 16));
    }
  });
}

}  // namespace velquarin::whisper
