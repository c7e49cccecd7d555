#include "compute/activation_kernels.h"

#include "compute/cpu_features.h"
#include "compute/simd.h"

#include <immintrin.h>

#include <cmath>

namespace velquarin::compute {
namespace {

const bool kVector = cpuFeatures().avx2 && cpuFeatures().fma;

// Phi(x) as erfc(-x / sqrt 2) / 2: 1 + erf(x / sqrt 2) cancels to nothing in
// the negative tail, which erfc keeps to its relative precision.
inline float geluErf(float x) { return 0.5f * x * std::erfc(x * -0.70710678f); }

// With z = |x| / sqrt 2: Phi(x) = erfc(z) / 2 for x < 0 and 1 - erfc(z) / 2
// otherwise, erfc(z) = t * e^(-z^2 + P(t)), t = 1 / (1 + z / 2).
__attribute__((target("avx2,fma"))) void geluErfAvx2(float* x, int64_t n) {
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(signMask, v), _mm256_set1_ps(0.70710678118654752f));
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(half, z, one));
    __m256 p = _mm256_set1_ps(0.17087277f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.82215223f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.48851587f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.13520398f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.27886807f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.18628806f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.09678418f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.37409196f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.00002368f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.26551223f));
    const __m256 erfc = _mm256_mul_ps(t, exp256(_mm256_fnmadd_ps(z, z, p)));
    // Phi(x) * 2: erfc for negative x, 2 - erfc otherwise.
    const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 twice = _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(2.0f), erfc), erfc, negative);
    _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), twice));
  }
  for (; i < n; ++i) x[i] = geluErf(x[i]);
}

}  // namespace

void geluErfInPlace(float* x, int64_t n) {
  if (kVector) {
    geluErfAvx2(x, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) x[i] = geluErf(x[i]);
}

}  // namespace velquarin::compute
