#include "whisper/vector_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace velquarin::whisper {
namespace {

bool detectVectorKernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

const bool kVector = detectVectorKernels();

float dotScalar(const float* a, const float* b, int64_t n) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

__attribute__((target("avx2,fma"))) float horizontalSum(__m256 v) {
  __m128 low = _mm256_castps256_ps128(v);
  __m128 high = _mm256_extractf128_ps(v, 1);
  low = _mm_add_ps(low, high);
  low = _mm_hadd_ps(low, low);
  low = _mm_hadd_ps(low, low);
  return _mm_cvtss_f32(low);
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
__attribute__((target("avx2,fma,f16c"))) float dotF16Avx2(const uint16_t* w, const float* x, int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i h01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
    const __m256i h23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 16));
    s0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_castsi256_si128(h01)), _mm256_loadu_ps(x + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_extracti128_si256(h01, 1)), _mm256_loadu_ps(x + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_castsi256_si128(h23)), _mm256_loadu_ps(x + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_extracti128_si256(h23, 1)), _mm256_loadu_ps(x + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    s0 = _mm256_fmadd_ps(_mm256_cvtph_ps(h), _mm256_loadu_ps(x + i), s0);
  }
  float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) sum += f16ToF32(w[i]) * x[i];
  return sum;
}

}  // namespace

bool vectorKernelsAvailable() { return kVector; }

float dotF32(const float* a, const float* b, int64_t n) { return kVector ? dotAvx2(a, b, n) : dotScalar(a, b, n); }

void matVecRows(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, int64_t rowBegin,
                int64_t rowEnd) {
  const int64_t cols = w.cols;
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
    } else if (w.type == TensorType::F16 && kVector && (reinterpret_cast<uintptr_t>(row) & 1u) == 0) {
      const uint16_t* values = reinterpret_cast<const uint16_t*>(row);
      if (batch == 1) {
        y[r] = dotF16Avx2(values, x, cols) + b;
        continue;
      }
    }
    rowBuffer.resize(static_cast<size_t>(cols));
    dequantizeRow(w.type, row, rowBuffer.data(), cols);
    for (int k = 0; k < batch; ++k) y[k * w.rows + r] = dotF32(rowBuffer.data(), x + k * cols, cols) + b;
  }
}

void matVec(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, ThreadPool& pool) {
  // Blocks of 16 rows keep each thread's range of weights contiguous and large.
  const int64_t blocks = (w.rows + 15) / 16;
  pool.parallelFor(blocks, [&](int64_t begin, int64_t end) {
    matVecRows(w, x, batch, y, bias, begin * 16, std::min(w.rows, end * 16));
  });
}

}  // namespace velquarin::whisper
