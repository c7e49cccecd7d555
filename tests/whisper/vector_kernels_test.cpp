// The decoder's f16 products and attention heads against double arithmetic on
// the same f16 values, over shapes that reach every remainder of the vector
// forms (columns in sixty-fours, sixteens and eights, rows starting at an odd
// byte), and the activation fused with a product.
#include "compute/tensor_types.h"
#include "compute/thread_pool.h"
#include "compute/vector_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace velquarin::compute {
namespace {

// Draws n floats from a standard normal distribution seeded with `seed`, so equal seeds and
// lengths give equal vectors; the tests rely on this for fixed inputs such as x (seed 7) and bias
// (seed 8).
std::vector<float> randomValues(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(random);
  return v;
}

// An f16 matrix, or an int8 one with a float32 scale per row, whose bytes
// start `offset` bytes into their buffer.
struct HalfMatrix {
  std::vector<uint8_t> bytes;
  std::vector<float> values;  // the stored values, widened (int8: over their scale)
  // One float32 per row, filled only for int8. w.scales and w.data point into these vectors, so
  // `w` is usable only while this object lives.
  std::vector<float> scales;
  WeightMatrix w;

  // Quantises one normal draw per element into the chosen type, keeping in `values` exactly what
  // was stored so the reference uses the same rounded weights as the kernel.
  HalfMatrix(int64_t rows, int64_t cols, size_t offset, uint32_t seed, TensorType type = TensorType::F16) {
    const std::vector<float> source = randomValues(static_cast<size_t>(rows * cols), seed);
    // Bytes per stored value: 1 for int8 codes, 2 for f16 halves.
    const size_t item = type == TensorType::I8 ? 1 : 2;
    // The leading `offset` bytes are padding, so with offset 1 or 3 the first row starts at an odd
    // address.
    bytes.resize(offset + source.size() * item);
    values.resize(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      if (type == TensorType::I8) {
        const size_t row = i / static_cast<size_t>(cols);
        // A row's scale is appended when its first element is reached; row % 5 cycles the divisor
        // through 3..7, e.g. row 0 gets 127/3 ≈ 42.3, so any draw above 3 in magnitude clamps to
        // ±127.
        if (scales.size() <= row) scales.push_back(127.0f / (3.0f + static_cast<float>(row % 5)));
        const auto q = static_cast<int8_t>(std::clamp(std::nearbyint(source[i] * scales[row]), -127.0f, 127.0f));
        bytes[offset + i] = static_cast<uint8_t>(q);
        // Dividing the code by the row's scale gives the value the kernel should reproduce once it
        // applies w.scales.
        values[i] = static_cast<float>(q) / scales[row];
        continue;
      }
      const uint16_t half = f32ToF16(source[i]);
      std::memcpy(bytes.data() + offset + 2 * i, &half, 2);
      values[i] = f16ToF32(half);
    }
    w.type = type;
    w.rows = rows;
    w.cols = cols;
    // Rows are packed with no padding between them; only the start of the buffer is shifted.
    w.rowBytes = static_cast<size_t>(cols) * item;
    w.data = bytes.data() + offset;
    if (type == TensorType::I8) w.scales = scales.data();
  }
};

TEST(VectorKernels, HalfAndInt8ProductsMatchDoubleArithmeticOverEveryRemainder) {
  ThreadPool pool(3);
  struct Shape {
    int64_t rows, cols;
    int batch;
    size_t offset;
  };
  // Each shape is rows, cols, batch, offset. The cols cover the remainders, e.g. 250 is three
  // sixty-fours, three sixteens, one eight and 2 left over, while 7 is below one eight.
  const Shape shapes[] = {{1, 16, 1, 0},   {3, 24, 1, 1},   {4, 768, 1, 0}, {5, 37, 1, 3}, {67, 64, 1, 1},
                          {130, 40, 2, 0}, {17, 768, 5, 1}, {9, 7, 9, 0},   {6, 250, 3, 2}};
  for (const TensorType type : {TensorType::F16, TensorType::I8})
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message() << tensorTypeName(type) << " " << shape.rows << "x" << shape.cols << " batch "
                                      << shape.batch << " offset " << shape.offset);
      // The seed differs per shape, e.g. 3x24 gives 3*31+24 = 117, so each matrix has its own
      // weights.
      HalfMatrix m(shape.rows, shape.cols, shape.offset, static_cast<uint32_t>(shape.rows * 31 + shape.cols), type);
      const std::vector<float> x = randomValues(static_cast<size_t>(shape.batch * shape.cols), 7);
      const std::vector<float> bias = randomValues(static_cast<size_t>(shape.rows), 8);
      for (const bool withBias : {false, true}) {
        // Prefilled with -1e30 so any result the kernel fails to write lands far outside the
        // tolerance.
        std::vector<float> y(static_cast<size_t>(shape.batch * shape.rows), -1e30f);
        matVec(m.w, x.data(), shape.batch, y.data(), withBias ? bias.data() : nullptr, pool);
        for (int k = 0; k < shape.batch; ++k) {
          for (int64_t r = 0; r < shape.rows; ++r) {
            double expected = withBias ? bias[static_cast<size_t>(r)] : 0.0;
            // The tolerance is 1e-5 times the sum of |terms| plus a 1e-6 floor, so a row whose
            // terms cancel is still judged against their size rather than their near-zero sum.
            double magnitude = std::fabs(expected);
            for (int64_t c = 0; c < shape.cols; ++c) {
              const double term = static_cast<double>(m.values[static_cast<size_t>(r * shape.cols + c)]) *
                                  x[static_cast<size_t>(k * shape.cols + c)];
              expected += term;
              magnitude += std::fabs(term);
            }
            // Results are laid out vector by vector: entry k*rows + r.
            EXPECT_NEAR(y[static_cast<size_t>(k * shape.rows + r)], expected, 1e-5 * magnitude + 1e-6)
                << "vector " << k << " row " << r;
          }
        }
      }
    }
}

TEST(VectorKernels, AFusedActivationReachesEveryResultOnce) {
  ThreadPool pool(4);
  // Defaults to f16 at offset 0.
  HalfMatrix m(203, 48, 0, 3);
  const std::vector<float> x = randomValues(3 * 48, 4);
  std::vector<float> plain(3 * 203), activated(3 * 203);
  matVec(m.w, x.data(), 3, plain.data(), nullptr, pool);
  // Adding one is applied once per value, so a value skipped or visited twice shows.
  matVec(m.w, x.data(), 3, activated.data(), nullptr, pool, [](float* values, int64_t n) {
    for (int64_t i = 0; i < n; ++i) values[i] += 1.0f;
  });
  // Both calls form the same products, so the only allowed difference is the added 1; a missed
  // value is off by 1, a doubled one by 2.
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_FLOAT_EQ(activated[i], plain[i] + 1.0f) << i;
}

// softmax(q . k_j) v_j in double, keys and values `stride` apart.
template <class Value>
std::vector<double> referenceAttention(const std::vector<float>& q, const std::vector<Value>& keys,
                                       const std::vector<Value>& values, int64_t n, int64_t stride, int64_t d) {
  // f16 bits are widened through f16ToF32, floats are used as they are.
  auto widen = [](Value v) -> double {
    if constexpr (std::is_same_v<Value, uint16_t>) {
      return f16ToF32(v);
    } else {
      return v;
    }
  };
  std::vector<double> scores(static_cast<size_t>(n));
  // The largest score is subtracted before exp, so the biggest term is exactly 1 and nothing
  // overflows; scores 1000 and 999 become 1 and e^-1.
  double top = -1e300;
  for (int64_t j = 0; j < n; ++j) {
    double s = 0;
    for (int64_t i = 0; i < d; ++i) s += q[static_cast<size_t>(i)] * widen(keys[static_cast<size_t>(j * stride + i)]);
    scores[static_cast<size_t>(j)] = s;
    top = std::max(top, s);
  }
  double total = 0;
  // Each score is replaced by its exponential while being summed into the softmax denominator.
  for (double& s : scores) total += (s = std::exp(s - top));
  std::vector<double> out(static_cast<size_t>(d), 0.0);
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t i = 0; i < d; ++i) {
      out[static_cast<size_t>(i)] +=
          scores[static_cast<size_t>(j)] / total * widen(values[static_cast<size_t>(j * stride + i)]);
    }
  }
  return out;
}

TEST(VectorKernels, AttentionHeadsMatchDoubleArithmetic) {
  struct Case {
    int64_t n, d, stride;
  };
  // d 64 is the width of every Whisper head (its own vector form); 32 and a
  // stride wider than the head take the general form.
  const Case cases[] = {{1, 64, 64}, {7, 64, 64}, {300, 64, 64}, {9, 64, 768}, {5, 32, 32}, {33, 32, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " d " << c.d << " stride " << c.stride);
    // The last key or value row needs only d entries past its start, e.g. n 9, stride 768, d 64
    // gives 8*768+64 = 6208.
    const size_t size = static_cast<size_t>((c.n - 1) * c.stride + c.d);
    const std::vector<float> q = randomValues(static_cast<size_t>(c.d), 11);
    const std::vector<float> keys = randomValues(size, 12), values = randomValues(size, 13);
    std::vector<uint16_t> keyHalves(size), valueHalves(size);
    // The reference is run on these halves, so f16 rounding of keys and values is not counted as
    // error.
    f32ToF16(keys.data(), keyHalves.data(), size);
    f32ToF16(values.data(), valueHalves.data(), size);

    // `scores` is scratch for attendHead: one entry per key.
    std::vector<float> scores(static_cast<size_t>(c.n)), out(static_cast<size_t>(c.d));
    attendHead(q.data(), keyHalves.data(), valueHalves.data(), c.n, c.stride, c.d, scores.data(), out.data());
    std::vector<double> expected = referenceAttention(q, keyHalves, valueHalves, c.n, c.stride, c.d);
    for (int64_t i = 0; i < c.d; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-4);

    // The same head with float32 keys and values, reusing the scratch and output buffers.
    attendHead(q.data(), keys.data(), values.data(), c.n, c.stride, c.d, scores.data(), out.data());
    expected = referenceAttention(q, keys, values, c.n, c.stride, c.d);
    for (int64_t i = 0; i < c.d; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-4);
  }
}

}  // namespace
}  // namespace velquarin::compute
