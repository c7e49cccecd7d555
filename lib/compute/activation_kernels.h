// Element-wise activations over rows of activations, with the AVX2/FMA form
// chosen at run time from what the processor reports.
#pragma once

#include <cstdint>

namespace velquarin::compute {

// x = GELU(x) = x * Phi(x) in its exact (erf) form, in place. The vector form
// computes erfc from a Chebyshev fit of fractional error below 1.2e-7
// (Numerical Recipes' erfcc), so the negative tail keeps its relative
// precision; elsewhere the library's erfc, which keeps it too.
void geluErfInPlace(float* x, int64_t n);

}  // namespace velquarin::compute
