// The integer dot products of quantised rows against f32 arithmetic on the
// dequantised values, for every block type and every instruction set this
// processor can run.
#include "support/synthetic_whisper_model.h"
#include "compute/quantized_dot.h"
#include "compute/tensor_types.h"
#include "compute/thread_pool.h"
#include "compute/vector_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace velquarin::compute {
namespace {

std::vector<float> randomValues(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 random(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(random);
  return v;
}

struct TypeCase {
  TensorType type;
  int32_t ggmlId;
};
const TypeCase kTypes[] = {
    {TensorType::Q4_0, 2}, {TensorType::Q4_1, 3}, {TensorType::Q5_0, 6}, {TensorType::Q5_1, 7}, {TensorType::Q8_0, 8}};

std::vector<float> dequantizeQ8(const std::vector<Q8Block>& blocks) {
  std::vector<float> values;
  for (const Q8Block& block : blocks) {
    for (int8_t q : block.qs) values.push_back(block.d * static_cast<float>(q));
  }
  return values;
}

TEST(QuantizedDot, Q8BlocksRoundEachValueToItsBlockScale) {
  std::vector<float> x = randomValues(96, 1, 3.0f);
  for (int j = 32; j < 64; ++j) x[static_cast<size_t>(j)] = 0.0f;  // an all-zero block has scale 0
  x[70] = -50.0f;                                                  // the extreme maps to -127
  std::vector<Q8Block> blocks(3);
  quantizeRowQ8(x.data(), 96, blocks.data());
  EXPECT_EQ(blocks[1].d, 0.0f);
  EXPECT_EQ(blocks[2].qs[70 - 64], -127);
  const std::vector<float> back = dequantizeQ8(blocks);
  for (size_t i = 0; i < x.size(); ++i) {
    const Q8Block& block = blocks[i / 32];
    EXPECT_LE(std::fabs(back[i] - x[i]), block.d * 0.5f + 1e-6f) << i;
  }
  for (const Q8Block& block : blocks) {
    int sum = 0;
    for (int8_t q : block.qs) sum += q;
    EXPECT_FLOAT_EQ(block.scaledSum, block.d * static_cast<float>(sum));
  }
}

// Rows of 24 blocks (small's width), 1 to 8 vectors at once.
TEST(QuantizedDot, EveryTypeAndInstructionSetMatchesDequantisedArithmetic) {
  constexpr int64_t kBlocks = 24, kCols = kBlocks * 32;
  const std::vector<float> weights = randomValues(kCols, 2, 0.05f);
  const std::vector<float> activations = randomValues(8 * kCols, 3, 1.5f);
  std::vector<Q8Block> x(static_cast<size_t>(8 * kBlocks));
  for (int k = 0; k < 8; ++k) quantizeRowQ8(activations.data() + k * kCols, kCols, x.data() + k * kBlocks);
  const std::vector<float> xValues = dequantizeQ8(x);

  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(tensorTypeName(c.type));
    std::vector<uint8_t> row = test::encodeGgmlValues(c.ggmlId, weights);
    if (c.type == TensorType::Q8_0) row[2 + 5] = 0x80;  // code -128, which has no positive counterpart
    std::vector<float> w(kCols);
    dequantizeRow(c.type, row.data(), w.data(), kCols);
    double want[8], magnitude[8];
    for (int k = 0; k < 8; ++k) {
      want[k] = magnitude[k] = 0.0;
      for (int64_t i = 0; i < kCols; ++i) {
        const double term = static_cast<double>(w[i]) * xValues[static_cast<size_t>(k * kCols + i)];
        want[k] += term;
        magnitude[k] += std::fabs(term);
      }
    }
    for (DotIsa isa : availableDotIsas()) {
      SCOPED_TRACE(dotIsaName(isa));
      for (int nVec = 1; nVec <= 8; ++nVec) {
        float got[8];
        quantizedRowDot(isa, c.type, row.data(), x.data(), kBlocks, nVec, got);
        for (int k = 0; k < nVec; ++k) {
          EXPECT_NEAR(got[k], want[k], 1e-5 * magnitude[k]) << "vector " << k << " of " << nVec;
        }
      }
    }
  }
}

// Four rows at once give each row's sum as one row at a time does (up to the
// rounding of a different order of additions), and the same bits on every
// vector form, for rows of one block, of an odd number (the 512-bit form
// takes blocks in pairs and the last alone) and of small's width.
TEST(QuantizedDot, FourRowsAtOnceGiveTheSumsOfOneRowAtATime) {
  for (const int64_t kBlocks : {1, 3, 24}) {
    const int64_t kCols = kBlocks * 32;
    const std::vector<float> weights = randomValues(static_cast<size_t>(4 * kCols), 7, 0.05f);
    const std::vector<float> activations = randomValues(static_cast<size_t>(kCols), 8, 1.5f);
    std::vector<Q8Block> x(static_cast<size_t>(kBlocks));
    quantizeRowQ8(activations.data(), kCols, x.data());
    for (const TypeCase& c : kTypes) {
      SCOPED_TRACE(testing::Message() << tensorTypeName(c.type) << ", " << kBlocks << " blocks");
      // Sized to the rows, so that a read past the last block is out of bounds.
      std::vector<uint8_t> rows = test::encodeGgmlValues(c.ggmlId, weights);
      const size_t stride = *rowBytes(c.type, kCols);
      if (c.type == TensorType::Q8_0) rows[3 * stride - 34 + 2 + 31] = 0x80;  // code -128 in row 2's last block
      // Every vector form adds the same floats in the same order, so a row
      // comes out the same on every processor, to the bit.
      std::vector<float> firstForm;
      for (DotIsa isa : availableDotIsas()) {
        SCOPED_TRACE(dotIsaName(isa));
        const QuantizedFourRowKernel four = quantizedFourRowKernel(isa, c.type);
        if (isa == DotIsa::Scalar) {
          EXPECT_EQ(four, nullptr);
          continue;
        }
        ASSERT_NE(four, nullptr);
        float got[4];
        four(rows.data(), stride, x.data(), kBlocks, got);
        if (firstForm.empty()) firstForm.assign(got, got + 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], firstForm[static_cast<size_t>(i)]) << "row " << i;
        for (int i = 0; i < 4; ++i) {
          float want;
          quantizedRowDot(isa, c.type, rows.data() + i * stride, x.data(), kBlocks, 1, &want);
          EXPECT_NEAR(got[i], want, 1e-5f * (1.0f + std::fabs(want))) << "row " << i;
        }
      }
    }
  }
}

// The threaded product over a matrix, with batches that are not a multiple of
// the kernels' eight vectors or four rows, rows of an even and an odd number
// of blocks, and a bias, against row-by-row dot products.
TEST(QuantizedDot, MatVecOverAMatrixUsesEveryRowAndVector) {
  constexpr int64_t kRows = 37;
  const std::vector<float> bias = randomValues(kRows, 6);
  ThreadPool pool(3);
  for (const int64_t kCols : {64, 96}) {
    const int64_t kBlocks = kCols / 32;
    const std::vector<float> weights = randomValues(static_cast<size_t>(kRows * kCols), 4, 0.1f);
    for (const TypeCase& c : kTypes) {
      for (const int kBatch : {1, 11}) {
        SCOPED_TRACE(testing::Message() << tensorTypeName(c.type) << ", " << kCols << " columns, batch " << kBatch);
        const std::vector<float> x = randomValues(static_cast<size_t>(kBatch * kCols), 5);
        const std::vector<uint8_t> bytes = test::encodeGgmlValues(c.ggmlId, weights);
        const WeightMatrix w{c.type, kRows, kCols, bytes.data(), *rowBytes(c.type, kCols)};
        std::vector<float> y(static_cast<size_t>(kBatch * kRows));
        matVec(w, x.data(), kBatch, y.data(), bias.data(), pool);
        std::vector<Q8Block> blocks(static_cast<size_t>(kBlocks));
        for (int k = 0; k < kBatch; ++k) {
          quantizeRowQ8(x.data() + k * kCols, kCols, blocks.data());
          for (int64_t r = 0; r < kRows; ++r) {
            float want;
            quantizedRowDot(DotIsa::Scalar, c.type, bytes.data() + r * w.rowBytes, blocks.data(), kBlocks, 1, &want);
            EXPECT_NEAR(y[static_cast<size_t>(k * kRows + r)], want + bias[static_cast<size_t>(r)], 1e-4)
                << "vector " << k << " row " << r;
          }
        }
      }
    }
  }
}

// A q4_0 or q5_0 row's sum against one vector as the paired kernel makes it:
// each block's integer dot whole, even and odd blocks summed apart, each
// adding (dot * activation scale) * weight scale, fused.
float pairedReference(TensorType type, const uint8_t* row, const Q8Block* x, int64_t blocks) {
  const bool five = type == TensorType::Q5_0;
  const size_t blockBytes = five ? 22 : 18, nibbles = five ? 6 : 2;
  float sums[2] = {0.0f, 0.0f};
  for (int64_t b = 0; b < blocks; ++b) {
    const uint8_t* block = row + b * blockBytes;
    const uint32_t high = five ? block[2] | block[3] << 8 | block[4] << 16 | static_cast<uint32_t>(block[5]) << 24 : 0;
    int32_t dot = 0;
    for (int j = 0; j < 32; ++j) {
      const int code = ((block[nibbles + (j & 15)] >> (j < 16 ? 0 : 4)) & 15) | static_cast<int>((high >> j) & 1) << 4;
      dot += (code - (five ? 16 : 8)) * x[b].qs[j];
    }
    const float scale = f16ToF32(static_cast<uint16_t>(block[0] | block[1] << 8));
    sums[b % 2] = std::fma(static_cast<float>(dot) * x[b].d, scale, sums[b % 2]);
  }
  return sums[0] + sums[1];
}

// q4_0 and q5_0 rows in the paired layout: made and read back byte for byte,
// the rows after the last whole four and an odd last block left as they
// were; the paired kernel gives every form the reference's bits, for one to
// four vectors; and a paired matrix's products and embedding rows come out
// the same through matVec, for one vector and for several.
TEST(QuantizedDot, PairedRowsGiveTheFilesBytesAndSums) {
  ThreadPool pool(2);
  for (const TypeCase& c : {TypeCase{TensorType::Q4_0, 2}, TypeCase{TensorType::Q5_0, 6}}) {
    for (const int64_t kBlocks : {1, 2, 3, 24, 25}) {
      SCOPED_TRACE(testing::Message() << tensorTypeName(c.type) << ", " << kBlocks << " blocks");
      const int64_t kCols = kBlocks * 32, kRows = 10, kPairs = kBlocks / 2;
      const std::vector<float> weights = randomValues(static_cast<size_t>(kRows * kCols), 11, 0.05f);
      const std::vector<uint8_t> file = test::encodeGgmlValues(c.ggmlId, weights);
      const size_t stride = *rowBytes(c.type, kCols);
      std::vector<uint8_t> paired = file;
      pairRows(c.type, paired.data(), stride, kRows, kBlocks);
      if (kBlocks > 1) {
        EXPECT_FALSE(std::equal(file.begin(), file.begin() + 8 * stride, paired.begin()));
      }
      EXPECT_TRUE(std::equal(file.begin() + 8 * stride, file.end(), paired.begin() + 8 * stride));
      std::vector<uint8_t> back(stride);
      for (int64_t r = 0; r < kRows; ++r) {
        unpairRow(c.type, paired.data(), stride, kRows, r, back.data());
        EXPECT_TRUE(std::equal(back.begin(), back.end(), file.begin() + r * stride)) << "row " << r;
      }

      constexpr int kVectors = 4;
      const std::vector<float> activations = randomValues(static_cast<size_t>(kVectors * kCols), 12, 1.5f);
      std::vector<Q8Block> x(static_cast<size_t>(kVectors * kBlocks));
      std::vector<PairInputs> inputs(static_cast<size_t>(kVectors * kPairs));
      for (int v = 0; v < kVectors; ++v) {
        quantizeRowQ8(activations.data() + v * kCols, kCols, x.data() + v * kBlocks);
        preparePairInputs(c.type, x.data() + v * kBlocks, kBlocks, inputs.data() + v * kPairs);
      }
      for (DotIsa isa : availableDotIsas()) {
        SCOPED_TRACE(dotIsaName(isa));
        const PairedKernel kernel = pairedKernel(isa, c.type);
        ASSERT_EQ(kernel != nullptr, pairedRowsHelp(isa, c.type));
        if (!kernel) continue;
        for (int nVec = 1; nVec <= kVectors; ++nVec) {
          for (int64_t r0 = 0; r0 < 8; r0 += 4) {
            float got[4 * kVectors];
            // Asking for the next four rows ahead changes no sum.
            kernel(paired.data() + r0 * stride, x.data(), inputs.data(), kBlocks, nVec, got,
                   r0 == 0 ? paired.data() + 4 * stride : nullptr);
            for (int v = 0; v < nVec; ++v) {
              for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(got[4 * v + i],
                          pairedReference(c.type, file.data() + (r0 + i) * stride, x.data() + v * kBlocks, kBlocks))
                    << nVec << " vectors, vector " << v << ", row " << r0 + i;
              }
            }
          }
          // The 512-bit form's eight rows at once: the same bits.
          if (const PairedEightKernel eight = pairedEightKernel(isa, c.type)) {
            float got[8 * kVectors];
            eight(paired.data(), stride, x.data(), inputs.data(), kBlocks, nVec, got);
            for (int v = 0; v < nVec; ++v) {
              for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(got[8 * v + i],
                          pairedReference(c.type, file.data() + i * stride, x.data() + v * kBlocks, kBlocks))
                    << "eight rows, " << nVec << " vectors, vector " << v << ", row " << i;
              }
            }
          }
        }
      }

      WeightMatrix plain{c.type, kRows, kCols, file.data(), stride};
      WeightMatrix pairedMatrix = plain;
      pairedMatrix.data = paired.data();
      pairedMatrix.paired = true;
      const bool pairedHere = pairedRowsHelp(activeDotIsa(), c.type);
      for (const int kBatch : {1, 3, 6}) {
        SCOPED_TRACE(testing::Message() << "batch " << kBatch);
        const std::vector<float> in = randomValues(static_cast<size_t>(kBatch * kCols), 13);
        std::vector<float> want(static_cast<size_t>(kBatch * kRows)), got(want.size());
        matVec(plain, in.data(), kBatch, want.data(), nullptr, pool);
        matVec(pairedMatrix, in.data(), kBatch, got.data(), nullptr, pool);
        std::vector<Q8Block> blocks(static_cast<size_t>(kBlocks));
        for (int k = 0; k < kBatch; ++k) {
          quantizeRowQ8(in.data() + k * kCols, kCols, blocks.data());
          for (int64_t r = 0; r < kRows; ++r) {
            const size_t at = static_cast<size_t>(k * kRows + r);
            // The rows in fours take the paired kernel's sums; the rest, and
            // every row where no paired kernel runs, the file's.
            if (pairedHere && r < 8) {
              EXPECT_EQ(got[at], pairedReference(c.type, file.data() + r * stride, blocks.data(), kBlocks))
                  << "row " << r;
              EXPECT_NEAR(got[at], want[at], 1e-4f * (1.0f + std::fabs(want[at]))) << "row " << r;
            } else {
              EXPECT_EQ(got[at], want[at]) << "row " << r;
            }
          }
        }
      }
      for (const int64_t r : {int64_t{5}, kRows - 1}) {
        std::vector<float> wantRow(static_cast<size_t>(kCols)), gotRow(wantRow.size());
        weightRowToF32(plain, r, wantRow.data());
        weightRowToF32(pairedMatrix, r, gotRow.data());
        EXPECT_EQ(gotRow, wantRow) << "row " << r;
      }
    }
  }
}

// A block of `type` with scale 2^scaleExponent, minimum `minimum` (types
// with one) and the stored codes (0..15, 0..31, or -128..127 for q8_0).
uint16_t halfPowerOfTwo(int exponent) { return static_cast<uint16_t>((exponent + 15) << 10); }

std::vector<uint8_t> encodeBlock(TensorType type, int scaleExponent, uint16_t minimum, const int (&codes)[32]) {
  std::vector<uint8_t> block(blockBytes(type), 0);
  const uint16_t scale = halfPowerOfTwo(scaleExponent);
  block[0] = static_cast<uint8_t>(scale & 0xff);
  block[1] = static_cast<uint8_t>(scale >> 8);
  if (type == TensorType::Q8_0) {
    for (int j = 0; j < 32; ++j) block[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(codes[j]));
    return block;
  }
  const bool withMin = type == TensorType::Q4_1 || type == TensorType::Q5_1;
  const bool five = type == TensorType::Q5_0 || type == TensorType::Q5_1;
  size_t at = 2;
  if (withMin) {
    block[2] = static_cast<uint8_t>(minimum & 0xff);
    block[3] = static_cast<uint8_t>(minimum >> 8);
    at = 4;
  }
  if (five) {
    uint32_t high = 0;
    for (int j = 0; j < 32; ++j) high |= static_cast<uint32_t>((codes[j] >> 4) & 1) << j;
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(high >> (8 * i));
    at += 4;
  }
  for (int j = 0; j < 16; ++j) block[at + j] = static_cast<uint8_t>((codes[j] & 15) | ((codes[j + 16] & 15) << 4));
  return block;
}

Q8Block activationBlock(int scaleExponent, const int (&values)[32]) {
  Q8Block b;
  b.d = std::ldexp(1.0f, scaleExponent);
  int sum = 0;
  for (int j = 0; j < 32; ++j) {
    b.qs[j] = static_cast<int8_t>(values[j]);
    sum += values[j];
  }
  b.scaledSum = b.d * static_cast<float>(sum);
  return b;
}

// Blocks and activations whose dot every form must give exactly: all scales
// are powers of two and every partial sum fits a float's 24 bits, so no
// order of additions rounds. The first block has a large scale and codes
// whose offset-free products cancel in every group of four (the lanes of the
// vector forms), while its raw codes times the activations do not: a form
// that took the code offset off as a separate float correction would round
// the small blocks' sums away against it.
TEST(QuantizedDot, AFixtureWithAKnownDotGivesItExactlyOnEveryForm) {
  const int offsetOf[] = {8, 0, 16, 0, 0};  // q4_0, q4_1, q5_0, q5_1, q8_0
  const int maxCodeOf[] = {15, 15, 31, 31, 127};
  constexpr int kBlocks = 5;
  for (size_t t = 0; t < std::size(kTypes); ++t) {
    const TensorType type = kTypes[t].type;
    SCOPED_TRACE(tensorTypeName(type));
    const int offset = offsetOf[t], top = maxCodeOf[t];
    const bool withMin = type == TensorType::Q4_1 || type == TensorType::Q5_1;
    const int low = type == TensorType::Q8_0 ? -128 : 0;
    // Codes of the blocks as stored, and the activations.
    int codes[kBlocks][32], acts[kBlocks][32];
    for (int j = 0; j < 32; ++j) {
      // Block 0: offset +/- c in turn against equal activations.
      const int c = type == TensorType::Q8_0 ? 127 : top - offset;
      codes[0][j] = withMin ? (j % 2 == 0 ? top : 0) : offset + (j % 2 == 0 ? c : -c);
      acts[0][j] = 127;
      for (int b = 1; b < kBlocks; ++b) {
        // The extremes, the offset itself and everything between, against
        // activations of both signs (and -127, the quantiser's least).
        codes[b][j] = low + (j * 7 + b * 5) % (top - low + 1);
        acts[b][j] = ((j * 13 + b * 29) % 255) - 127;
      }
    }
    codes[1][0] = low, codes[1][1] = top, codes[2][2] = offset, acts[1][1] = -127, acts[2][3] = 0;
    // Large scale for block 0 (but where there is no offset), small ones for the rest.
    const int weightExponent[kBlocks] = {withMin ? -8 : 10, -8, -6, -7, -9};
    const int activationExponent[kBlocks] = {withMin ? -5 : 2, -5, -4, -6, -3};
    const uint16_t minimum = withMin ? static_cast<uint16_t>(0x8000 | halfPowerOfTwo(-9)) : 0;  // -2^-9
    std::vector<uint8_t> row;
    std::vector<Q8Block> x;
    double exact = 0;
    for (int b = 0; b < kBlocks; ++b) {
      if (withMin && b == 0) {
        // No offset to cancel: a block as small as the others.
        for (int j = 0; j < 32; ++j) acts[0][j] = j % 3 - 1;
      }
      const std::vector<uint8_t> block = encodeBlock(type, weightExponent[b], minimum, codes[b]);
      row.insert(row.end(), block.begin(), block.end());
      x.push_back(activationBlock(activationExponent[b], acts[b]));
      int64_t sum = 0, activationSum = 0;
      for (int j = 0; j < 32; ++j) {
        sum += static_cast<int64_t>(codes[b][j] - offset) * acts[b][j];
        activationSum += acts[b][j];
      }
      exact += std::ldexp(static_cast<double>(sum), weightExponent[b] + activationExponent[b]);
      if (withMin) exact += -std::ldexp(static_cast<double>(activationSum), activationExponent[b] - 9);
    }
    // The fixture is what it claims: the small blocks' share is not lost in
    // block 0's raw sum.
    ASSERT_EQ(static_cast<double>(static_cast<float>(exact)), exact);
    ASSERT_NE(exact, 0.0);
    // The same activations for eight vectors; four rows, each a rotation of
    // the blocks, for the four-row forms.
    std::vector<Q8Block> xs;
    for (int k = 0; k < 8; ++k) xs.insert(xs.end(), x.begin(), x.end());
    const size_t stride = row.size();
    std::vector<uint8_t> rows;
    for (int i = 0; i < 4; ++i) rows.insert(rows.end(), row.begin(), row.end());
    for (DotIsa isa : availableDotIsas()) {
      SCOPED_TRACE(dotIsaName(isa));
      for (int nVec = 1; nVec <= 8; ++nVec) {
        float got[8];
        quantizedRowDot(isa, type, row.data(), xs.data(), kBlocks, nVec, got);
        for (int k = 0; k < nVec; ++k) EXPECT_EQ(got[k], static_cast<float>(exact)) << "vector " << k << " of " << nVec;
      }
      if (const QuantizedFourRowKernel four = quantizedFourRowKernel(isa, type)) {
        float got[4];
        four(rows.data(), stride, x.data(), kBlocks, got);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], static_cast<float>(exact)) << "four rows, row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velquarin::compute
