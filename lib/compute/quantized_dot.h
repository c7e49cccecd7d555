// Dot products of quantised weight rows (q4_0, q4_1, q5_0, q5_1, q8_0) with
// activations quantised once per product to 8-bit blocks, so a row is never
// expanded to f32: each block is one integer dot product and one scaled add.
//
// With weight block w = dw * (q - o) (or dw * q + m) and activation block
// x = dx * s, the block's contribution is dw * dx * sum((q - o) * s), the
// offset o taken off in the integer sum (plus m * dx * sum(s), sum(s) kept
// with the block). The integer sums run on AVX2, AVX-VNNI or AVX-512,
// whichever the processor reports, with a scalar form that gives the same
// sums elsewhere: every form gives the same integers, and only the order of
// its float additions differs.
#pragma once

#include "compute/tensor_types.h"

#include <cstdint>
#include <vector>

namespace velquarin::compute {

// 32 activations: value j = d * qs[j]; scaledSum = d * sum(qs).
struct Q8Block {
  float d = 0.0f;
  float scaledSum = 0.0f;
  int8_t qs[32] = {};
};

// n is a whole number of 32-value blocks.
void quantizeRowQ8(const float* x, int64_t n, Q8Block* out);

// Avx512Vbmi: 512-bit integer dots over two blocks at once (AVX-512 VNNI, BW
// and VBMI, and GFNI); the others work on one block of 32 codes at a time.
enum class DotIsa { Scalar, Avx2, AvxVnni, Avx512Vnni, Avx512Vbmi };
const char* dotIsaName(DotIsa isa);

// The forms this processor can run, the best last.
std::vector<DotIsa> availableDotIsas();
// The form in use (the best available).
DotIsa activeDotIsa();

bool isQuantized(TensorType type);

// out[k] = dot(row, x + k * blocks) for k < nVec (nVec <= 8), the row holding
// `blocks` blocks of `type`.
using QuantizedRowKernel = void (*)(const uint8_t* row, const Q8Block* x, int64_t blocks, float* out);
// The kernel quantizedRowDot runs for these, chosen once for a whole product;
// null for a type that is not quantised.
QuantizedRowKernel quantizedRowKernel(DotIsa isa, TensorType type, int nVec);

// out[i] = dot(row + i * stride, x) for the four rows from `row`, `stride`
// bytes apart, against one vector; the same sums as quantizedRowDot. Null for
// the scalar form and for types that are not quantised.
using QuantizedFourRowKernel = void (*)(const uint8_t* row, size_t stride, const Q8Block* x, int64_t blocks,
                                        float* out);
QuantizedFourRowKernel quantizedFourRowKernel(DotIsa isa, TensorType type);
void quantizedRowDot(DotIsa isa, TensorType type, const uint8_t* row, const Q8Block* x, int64_t blocks, int nVec,
                     float* out);

// q5_0 rows in pairs of blocks, laid out at load time for the 256-bit forms,
// which otherwise spend a third of their time spreading each block's fifth
// bits over its codes. Blocks 2j and 2j + 1 of a row become
//   [scale 2j][scale 2j + 1][fifth bits of both: 8 bytes][16 bytes of codes
//   of 2j][16 of 2j + 1]
// (44 bytes, as many as the two blocks were), where byte b of the eight holds
// in bit 4 + t the fifth bit of code 8t + b of block 2j and in bit t that of
// block 2j + 1: one shift of the eight bytes per 64 codes puts every fifth
// bit in place. An odd last block stays as it was. The codes, scales and so
// every sum are those of the file's blocks.
bool pairedQ5Helps(DotIsa isa);
// Rows [0, rows) at `data`, `rowBytes` apart, of `blocks` q5_0 blocks each,
// from the file's layout to the paired one, in place.
void pairQ5Rows(uint8_t* data, size_t rowBytes, int64_t rows, int64_t blocks);
// One paired row back in the file's layout, at `out` (blocks * 22 bytes).
void unpairQ5Row(const uint8_t* paired, int64_t blocks, uint8_t* out);
// quantizedFourRowKernel for paired q5_0 rows, with the same sums; null where
// pairedQ5Helps is false.
QuantizedFourRowKernel pairedQ5FourRowKernel(DotIsa isa);

}  // namespace velquarin::compute
