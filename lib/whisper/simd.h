// Small helpers shared by the vector kernels (compiled for AVX and up; only
// called from functions that were chosen after the CPU probe).
#pragma once

#include <immintrin.h>

namespace velquarin::whisper {

__attribute__((target("avx"))) inline float horizontalSum(__m256 v) {
  const __m128 low = _mm256_castps256_ps128(v);
  const __m128 high = _mm256_extractf128_ps(v, 1);
  __m128 sum = _mm_add_ps(low, high);
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
  return _mm_cvtss_f32(sum);
}

}  // namespace velquarin::whisper
