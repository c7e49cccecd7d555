/*
 * Checks the half-precision conversions, the byte size of a row for each tensor type, the mapping
 * from type ids, and the dequantisation of every block format. The checks cover an exhaustive
 * round trip over all 65536 half bit patterns, hand-picked values at the rounding edges, and bulk
 * conversion compared against the scalar one. A table of row sizes expects no value for element
 * counts that cannot form whole blocks. Blocks are packed by hand from the layout and decoded from
 * an odd offset.
 */
#include "compute/tensor_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace velquarin::compute {
namespace {

TEST(TensorTypes, HalfConversionRoundTripsEveryHalf) {
  // A 32-bit counter lets the loop reach the bound 0x10000 without wrapping the 16-bit pattern.
  for (std::uint32_t bits = 0; bits < 0x10000u; ++bits) {
    const auto half = static_cast<std::uint16_t>(bits);
    const float value = f16ToF32(half);
    // A NaN payload need not survive the round trip, so only its NaN-ness is checked.
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(f16ToF32(f32ToF16(value))));
      continue;
    }
    // ASSERT stops at the first mismatch instead of reporting thousands of failures.
    ASSERT_EQ(f32ToF16(value), half) << "bits " << bits;
  }
}

TEST(TensorTypes, HalfConversionKnownValuesAndRounding) {
  EXPECT_EQ(f16ToF32(0x3c00), 1.0f);
  EXPECT_EQ(f16ToF32(0xc000), -2.0f);
  EXPECT_EQ(f16ToF32(0x7bff), 65504.0f);
  EXPECT_EQ(f16ToF32(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_TRUE(std::isinf(f16ToF32(0x7c00)));
  // The largest half is 65504 and the step there is 32, so 65520 is exactly halfway; a tie goes to
  // the even neighbour 65536, which overflows to infinity, while 65519 stays below the midpoint.
  EXPECT_EQ(f32ToF16(65520.0f), 0x7c00);  // rounds past the largest half
  EXPECT_EQ(f32ToF16(65519.0f), 0x7bff);
  // Near 1 the half step is 2^-10, so 1 + 2^-11 is a tie between mantissas 0 and 1 and goes to 0;
  // 1 + 3·2^-11 ties between 1 and 2 and goes to 2.
  EXPECT_EQ(f32ToF16(1.0f + std::ldexp(1.0f, -11)), 0x3c00);  // tie goes to even
  EXPECT_EQ(f32ToF16(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3c02);
  // The smallest subnormal is 2^-24: 2^-26 is a quarter of it and rounds to zero, while 3·2^-26 is
  // three quarters and rounds up to 0x0001.
  EXPECT_EQ(f32ToF16(std::ldexp(1.0f, -26)), 0x0000);  // below half the smallest subnormal
  EXPECT_EQ(f32ToF16(std::ldexp(3.0f, -26)), 0x0001);
}

TEST(TensorTypes, BulkHalfConversionMatchesScalar) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> dist(-70000.0f, 70000.0f);
  std::vector<float> values(37);
  // Scaling half the values by 1e-5 puts some near zero, while the ±70000 range puts others past
  // the largest half.
  for (auto& v : values) v = dist(random) * (random() % 2 ? 1e-5f : 1.0f);
  std::vector<std::uint16_t> halves(values.size());
  // 37 is not a multiple of any power of two above one, so a bulk routine working in power-of-two
  // chunks is left with a tail.
  f32ToF16(values.data(), halves.data(), values.size());
  std::vector<float> back(values.size());
  f16ToF32(halves.data(), back.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(halves[i], f32ToF16(values[i]));
    const float scalar = f16ToF32(halves[i]);
    // Comparing bits makes NaN and signed zero match exactly, where == would fail.
    EXPECT_EQ(std::memcmp(&back[i], &scalar, 4), 0);
  }
}

TEST(TensorTypes, RowBytesAndBlocks) {
  struct Case {
    TensorType type;
    std::int64_t n;
    std::optional<std::size_t> bytes;
  };
  // Blocks hold 32 values: Q4_0 with 64 values is 2 blocks of 18 bytes, so 36; Q5_1 with 96 values
  // is 3 × 24 = 72. A count of 33 or 16 leaves a partial block and gives no size, as does a
  // negative count; zero gives 0.
  const Case cases[] = {
      {TensorType::F32, 3, 12},   {TensorType::F16, 3, 6},    {TensorType::Q4_0, 64, 36}, {TensorType::Q4_1, 32, 20},
      {TensorType::Q5_0, 32, 22}, {TensorType::Q5_1, 96, 72}, {TensorType::Q8_0, 32, 34}, {TensorType::Q8_0, 33, {}},
      {TensorType::Q4_0, 16, {}}, {TensorType::F32, -1, {}},  {TensorType::F32, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rowBytes(c.type, c.n), c.bytes) << tensorTypeName(c.type) << " n=" << c.n;
  }
  EXPECT_FALSE(tensorTypeFromId(4));
  EXPECT_FALSE(tensorTypeFromId(10));
  EXPECT_FALSE(tensorTypeFromId(-1));
  EXPECT_EQ(tensorTypeFromId(8), TensorType::Q8_0);
}

// Appends the half in little-endian order, low byte first.
void putHalf(std::vector<unsigned char>& out, float value) {
  const std::uint16_t h = f32ToF16(value);
  out.push_back(static_cast<unsigned char>(h & 0xff));
  out.push_back(static_cast<unsigned char>(h >> 8));
}

// Blocks built by hand from the layout, with known quantised values.
TEST(TensorTypes, DequantisesEachBlockFormat) {
  std::vector<int> q(32);
  // 7 and 32 are coprime, so q is a permutation of 0..31: q[0] = 3, q[1] = 10, q[5] = 38 % 32 = 6.
  for (int j = 0; j < 32; ++j) q[j] = (j * 7 + 3) % 32;  // 0..31, every bit pattern varies
  // Both values are exact in half precision, so the expected floats need no rounding.
  const float d = 0.5f, m = -1.25f;
  auto nibbles = [&](std::vector<unsigned char>& out) {
    // Byte j carries the low four bits of value j in its low nibble and those of value j + 16 in
    // its high nibble.
    for (int j = 0; j < 16; ++j) out.push_back(static_cast<unsigned char>((q[j] & 15) | ((q[j + 16] & 15) << 4)));
  };
  auto highBits = [&](std::vector<unsigned char>& out) {
    std::uint32_t qh = 0;
    // Bit j of qh is bit 4 of value j; the word is then stored low byte first.
    for (int j = 0; j < 32; ++j) qh |= static_cast<std::uint32_t>((q[j] >> 4) & 1) << j;
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(qh >> (8 * b)));
  };
  struct Case {
    TensorType type;
    std::vector<unsigned char> block;
    std::vector<float> expected;
  };
  std::vector<Case> cases;
  {
    Case c{TensorType::Q4_0, {}, {}};
    putHalf(c.block, d);
    nibbles(c.block);
    // For example q[0] = 3 gives (3 − 8) × 0.5 = −2.5.
    for (int j = 0; j < 32; ++j) c.expected.push_back(static_cast<float>((q[j] & 15) - 8) * d);
    cases.push_back(c);
  }
  {
    Case c{TensorType::Q4_1, {}, {}};
    putHalf(c.block, d);
    putHalf(c.block, m);
    nibbles(c.block);
    // For example q[0] = 3 gives 3 × 0.5 − 1.25 = 0.25.
    for (int j = 0; j < 32; ++j) c.expected.push_back(static_cast<float>(q[j] & 15) * d + m);
    cases.push_back(c);
  }
  {
    Case c{TensorType::Q5_0, {}, {}};
    putHalf(c.block, d);
    highBits(c.block);
    nibbles(c.block);
    // The fifth bit joins the nibble, so q[1] = 10 gives (10 − 16) × 0.5 = −3.
    for (int j = 0; j < 32; ++j) c.expected.push_back(static_cast<float>(q[j] - 16) * d);
    cases.push_back(c);
  }
  {
    Case c{TensorType::Q5_1, {}, {}};
    putHalf(c.block, d);
    putHalf(c.block, m);
    highBits(c.block);
    nibbles(c.block);
    for (int j = 0; j < 32; ++j) c.expected.push_back(static_cast<float>(q[j]) * d + m);
    cases.push_back(c);
  }
  {
    Case c{TensorType::Q8_0, {}, {}};
    putHalf(c.block, d);
    for (int j = 0; j < 32; ++j) {
      // v runs from −128 to 120 in steps of 8, spanning the signed byte range.
      const int v = j * 8 - 128;
      c.block.push_back(static_cast<unsigned char>(static_cast<signed char>(v)));
      c.expected.push_back(static_cast<float>(v) * d);
    }
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    // The hand-built sizes are 18, 20, 22, 24 and 34 bytes, which must match the layout's block
    // size.
    ASSERT_EQ(c.block.size(), blockBytes(c.type)) << tensorTypeName(c.type);
    // Two blocks, the second at an odd offset, as rows sit in a file.
    std::vector<unsigned char> row(1, 0xee);
    row.insert(row.end(), c.block.begin(), c.block.end());
    row.insert(row.end(), c.block.begin(), c.block.end());
    std::vector<float> out(64);
    dequantizeRow(c.type, row.data() + 1, out.data(), 64);
    // Both blocks are identical, so output j compares with expected j % 32.
    for (int j = 0; j < 64; ++j) ASSERT_EQ(out[j], c.expected[j % 32]) << tensorTypeName(c.type) << " j=" << j;
  }
}

}  // namespace
}  // namespace velquarin::compute
