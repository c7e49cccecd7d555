/*
 * Checks multiplyWeightRows against double sums over rows from dequantizeRow, for each stored
 * weight type, each processor form (AVX-512, AVX2, portable) and shapes chosen to leave every
 * block remainder. Before each product the activations go through PackedActivations: reset to the
 * shape, then pack over block ranges. WeightProductOptions pick alpha, beta, bias, GELU and int8
 * row scales. KernelSwitch sets the process-wide kernel switches for one form. A second test
 * splits a product into weight-row ranges and requires the pieces to equal the whole bit for bit.
 */
#include "compute/weight_gemm.h"

#include "compute/kernels.h"
#include "compute/tensor_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velquarin::compute {
namespace {

class KernelSwitch {
 public:
  // Sets both kernel switches for the lifetime of the object.
  KernelSwitch(bool vector, bool avx512) {
    setVectorKernelsEnabled(vector);
    setAvx512KernelsEnabled(avx512);
  }
  ~KernelSwitch() {
    // Both switches go back to true on destruction, also when an ASSERT leaves the test early, so
    // later tests see the vector forms.
    setVectorKernelsEnabled(true);
    setAvx512KernelsEnabled(true);
  }
};

// rows x k weights of `type` with random values (sane scales for the block
// types), one byte off alignment as file data may be.
struct StoredWeights {
  // One byte longer than the weights; data() skips that byte so every row block starts at an odd
  // address.
  std::vector<std::uint8_t> storage;
  std::size_t rowBytes = 0;
  const std::uint8_t* data() const { return storage.data() + 1; }
};

StoredWeights makeWeights(TensorType type, std::int64_t rows, std::int64_t k, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  StoredWeights w;
  // rowBytes(type, k) is dereferenced without a check, so k must be a length the type accepts; the
  // block types are given only the blockK lengths, all multiples of 32.
  w.rowBytes = *rowBytes(type, k);
  w.storage.resize(rows * w.rowBytes + 1);
  std::uint8_t* data = w.storage.data() + 1;
  // Every byte starts random: for int8 and the block types these stay as codes, while f32 and f16
  // are overwritten below.
  for (std::size_t i = 0; i < rows * w.rowBytes; ++i) data[i] = static_cast<std::uint8_t>(byte(random));
  auto putHalf = [](std::uint8_t* p, float v) {
    const std::uint16_t h = f32ToF16(v);
    // Written low byte first, independent of the host's byte order.
    p[0] = static_cast<std::uint8_t>(h & 0xff);
    p[1] = static_cast<std::uint8_t>(h >> 8);
  };
  if (type == TensorType::F32) {
    for (std::int64_t i = 0; i < rows * k; ++i) {
      const float v = value(random);
      std::memcpy(data + 4 * i, &v, 4);
    }
  } else if (type == TensorType::F16) {
    for (std::int64_t i = 0; i < rows * k; ++i) putHalf(data + 2 * i, value(random));
  } else if (type != TensorType::I8) {  // int8 rows: any bytes are codes
    const bool withMin = type == TensorType::Q4_1 || type == TensorType::Q5_1;
    // Each block gets a half at its start (a draw divided by 16, within ±1/16), and the _1 types a
    // second half at offset 2 (within ±0.5); the remaining bytes keep their random codes.
    for (std::size_t b = 0; b < rows * w.rowBytes / blockBytes(type); ++b) {
      std::uint8_t* block = data + b * blockBytes(type);
      putHalf(block, value(random) / 16.0f);
      if (withMin) putHalf(block + 2, value(random) / 2.0f);
    }
  }
  return w;
}

// The tanh form of GELU; 0.7978845608028654 is sqrt(2/pi).
double geluTanh(double v) { return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v))); }

struct Shape {
  std::int64_t m, rows, k;
};

// Every remainder of the kernels' blocks (14 or 6 or 4 rows of A, 32 or 16
// weight rows, eight inner values, 256-value inner parts) on each side, and
// the encoder's own sizes, for every stored type (int8 rows with their
// scales), every form the processor has, and each way of starting and
// finishing C; against double sums of the dequantised weights. C's columns beyond the product must stay untouched.
TEST(WeightGemm, ProductsMatchDoubleSumsOverShapesTypesAndForms) {
  // For types with no blocks: m sits around 14 and 6, rows around 32 and 16, and k leaves
  // remainders after eights and 256-value parts, e.g. 519 is two 256s and 7.
  const Shape anyK[] = {{1, 1, 1}, {13, 31, 33}, {14, 32, 256}, {15, 33, 257}, {29, 47, 300}, {7, 17, 519}};
  const Shape blockK[] = {{1, 1, 32},    {5, 15, 64},   {6, 16, 96},  {13, 31, 288},
                          {29, 49, 544}, {300, 64, 96}, {22, 96, 768}};
  const TensorType types[] = {TensorType::F32,  TensorType::F16,  TensorType::Q4_0, TensorType::Q4_1,
                              TensorType::Q5_0, TensorType::Q5_1, TensorType::Q8_0, TensorType::I8};
  struct Form {
    bool vector, avx512;
    const char* name;
  };
  const Form forms[] = {{true, true, "avx512"}, {true, false, "avx2"}, {false, false, "portable"}};
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // `variant` runs across all forms, types and shapes, so all four option sets recur: 0 plain, 1
  // alpha 0.5 with beta 1 and bias, 2 bias with GELU, 3 alpha -2 with beta 0.25 and GELU.
  int variant = 0;
  for (const Form& form : forms) {
    KernelSwitch kernels(form.vector, form.avx512);
    PackedActivations packed;  // reused across shapes, as the encoder does
    for (TensorType type : types) {
      const bool blocks = blockSize(type) > 1;
      for (const Shape& shape : blocks ? std::vector<Shape>(std::begin(blockK), std::end(blockK))
                                       : std::vector<Shape>(std::begin(anyK), std::end(anyK))) {
        // lda = k+3 and ldc = n+5 make the strides differ from the widths; C's five extra columns
        // per row are checked below.
        const std::int64_t m = shape.m, n = shape.rows, k = shape.k, lda = k + 3, ldc = n + 5;
        WeightProductOptions options;
        const int how = variant++ % 4;
        options.alpha = how == 1 ? 0.5f : how == 3 ? -2.0f : 1.0f;
        options.beta = how == 1 ? 1.0f : how == 3 ? 0.25f : 0.0f;
        options.gelu = how >= 2;
        SCOPED_TRACE(std::string(form.name) + " " + tensorTypeName(type) + " m " + std::to_string(m) + " rows " +
                     std::to_string(n) + " k " + std::to_string(k) + " variant " + std::to_string(how));
        const StoredWeights w = makeWeights(type, n, k, random);
        std::vector<float> a(m * lda), bias(n), c(m * ldc);
        for (float& v : a) v = value(random);
        for (float& v : bias) v = value(random);
        // C starts random so beta scales real prior values and the padding columns have values to
        // compare with.
        for (float& v : c) v = value(random);
        if (how == 1 || how == 2) options.bias = bias.data();
        // int8 rows: each divided by its own scale.
        std::vector<float> scales(n);
        // 127/(1.5+u) with u in [-1, 1) ranges from 50.8 to 254.
        for (float& v : scales) v = 127.0f / (1.5f + value(random));
        if (type == TensorType::I8) options.rowScales = scales.data();
        const std::vector<float> before = c;

        packed.reset(m, k);
        // Packed in two calls over halves of the blocks, so packing by ranges must give the same
        // layout as one call.
        packed.pack(a.data(), lda, 0, packed.blocks() / 2);
        packed.pack(a.data(), lda, packed.blocks() / 2, packed.blocks());
        multiplyWeightRows(packed, type, w.data(), w.rowBytes, n, options, c.data(), ldc);

        std::vector<float> row(k);
        for (std::int64_t j = 0; j < n; ++j) {
          dequantizeRow(type, w.data() + j * w.rowBytes, row.data(), k);
          if (type == TensorType::I8) {
            // The reference divides each weight by its row's scale, as rowScales asks the kernel
            // to do.
            for (float& v : row) v /= scales[j];
          }
          for (std::int64_t i = 0; i < m; ++i) {
            double sum = 0, magnitude = 0;
            for (std::int64_t kk = 0; kk < k; ++kk) {
              sum += static_cast<double>(a[i * lda + kk]) * row[kk];
              magnitude += std::fabs(static_cast<double>(a[i * lda + kk]) * row[kk]);
            }
            double want = options.alpha * sum + options.beta * before[i * ldc + j];
            if (options.bias) want += bias[j];
            if (options.gelu) want = geluTanh(want);
            // Relative to the sum of |products| scaled by |alpha|, plus one for the beta, bias and
            // GELU terms.
            const double tolerance = 1e-5 * (std::fabs(options.alpha) * magnitude + 1.0);
            ASSERT_NEAR(c[i * ldc + j], want, tolerance) << "i " << i << " j " << j;
          }
        }
        for (std::int64_t i = 0; i < m; ++i) {
          // Columns n..ldc-1 must equal their values before the product.
          for (std::int64_t j = n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], before[i * ldc + j]) << "i " << i;
        }
      }
    }
  }
}

// A product on part of a matrix's rows, and one over no rows, touch only
// their own columns of C.
TEST(WeightGemm, RowRangesWriteOnlyTheirColumns) {
  std::mt19937 random(5);
  constexpr std::int64_t kM = 17, kN = 70, kK = 64;
  const StoredWeights w = makeWeights(TensorType::F16, kN, kK, random);
  std::vector<float> a(kM * kK);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : a) v = value(random);
  PackedActivations packed;
  packed.reset(kM, kK);
  packed.pack(a.data(), kK, 0, packed.blocks());
  std::vector<float> whole(kM * kN, 7.0f), pieces(kM * kN, 7.0f);
  // `whole` is the single-call product over all 70 rows.
  multiplyWeightRows(packed, TensorType::F16, w.data(), w.rowBytes, kN, {}, whole.data(), kN);
  for (std::int64_t j0 : {0, 16, 48}) {
    // Ranges are [0,16), [16,48) and [48,70), of 16, 32 and 22 rows, so the last range ends in a
    // remainder.
    const std::int64_t j1 = j0 == 0 ? 16 : j0 == 16 ? 48 : kN;
    // The weight pointer and the C pointer both move by j0 while ldc stays kN, so each piece fills
    // columns j0..j1-1.
    multiplyWeightRows(packed, TensorType::F16, w.data() + j0 * w.rowBytes, w.rowBytes, j1 - j0, {}, pieces.data() + j0,
                       kN);
  }
  // A product over zero rows must write nothing; the exact comparison also requires each column's
  // value not to depend on the range it was computed in.
  multiplyWeightRows(packed, TensorType::F16, w.data(), w.rowBytes, 0, {}, pieces.data(), kN);
  EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace velquarin::compute
