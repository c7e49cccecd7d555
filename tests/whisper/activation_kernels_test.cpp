// The exact GELU over every range a row of activations can hold, against
// double precision: near zero, both tails (the negative one keeps its relative
// precision), values where e^-z^2 underflows, and row lengths that leave a
// scalar tail.
#include "compute/activation_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velquarin::compute {
namespace {

double geluReference(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

TEST(ActivationKernels, ExactGeluFollowsDoublePrecisionOverTheWholeRange) {
  std::vector<float> x;
  for (double v = -20.0; v <= 20.0; v += 0.0137) x.push_back(static_cast<float>(v));
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-6f, -1e-6f, 50.0f, -50.0f, 1e30f, -1e30f}) x.push_back(v);
  x.push_back(7.0f);  // the length leaves a tail that is not a whole vector
  std::vector<float> y = x;
  geluErfInPlace(y.data(), static_cast<int64_t>(y.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = geluReference(x[i]);
    // Relative to the value; in the negative tail e^(-x^2 / 2) carries the
    // float rounding of its argument, a few ulp of x^2 / 2.
    const double tolerance = std::max(std::fabs(want) * (1e-6 + 1.5e-7 * x[i] * x[i]), 1e-30);
    ASSERT_NEAR(y[i], want, tolerance) << "x = " << x[i];
  }
  std::vector<float> special = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  geluErfInPlace(special.data(), 2);
  EXPECT_TRUE(std::isnan(special[0]));
}

}  // namespace
}  // namespace velquarin::compute
