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

// q5_0 and q4_0 rows in fours, laid out at load time for the vector forms,
// which on the file's layout spend most of their time spreading each block's
// codes (and for q5_0 its fifth bits) over bytes and summing each block's dot
// lane by lane. The four rows from a multiple of four keep their
// 4 * rowBytes bytes, taken a pair of blocks at a time: pair j (blocks 2j and
// 2j + 1 of the four rows) is eight blocks' bytes (176 for q5_0, 144 for
// q4_0),
//   q5_0: [scales: 8 halves][low bits: 32 bytes][codes: 4 registers of 32 bytes]
//   q4_0: [scales: 8 halves][codes: 4 registers of 32 bytes].
// Code register q holds codes 8q..8q + 7 of each row, row i in its bytes
// 8i..8i + 7. For q4_0, byte 8i + t has code 8q + t of block 2j in its low
// nibble and that of block 2j + 1 in its high one. For q5_0, it has the code of
// block 2j in bits 0-4 and the top three bits of that of block 2j + 1 in bits
// 5-7, whose two low bits are bits 2q and 2q + 1 of byte 8i + t of the low
// bits. The scales are in the order the kernel's sums come in: rows 0 and 1
// of block 2j, rows 0 and 1 of 2j + 1, then rows 2 and 3 likewise. An odd
// last block stays as the file has it (the four rows' last blocks one after
// another), and so do the rows after the last whole four.
//
// The paired kernel takes each block's integer dot whole, then sums a row in
// two floats, one for the even blocks and one for the odd ones, each block
// adding (its dot times the activations' scale) times the weights' scale,
// fused; the two are added last. Every form runs that same arithmetic, so
// they all give the same bits.
bool pairedRowsHelp(DotIsa isa, TensorType type);
// Rows [0, rows) at `data`, `rowBytes` (blocks * block bytes) apart, from the
// file's layout to the paired one, in place (q4_0 and q5_0 only).
void pairRows(TensorType type, uint8_t* data, size_t rowBytes, int64_t rows, int64_t blocks);
// Row r of those rows back in the file's layout, at `out` (rowBytes bytes).
void unpairRow(TensorType type, const uint8_t* data, size_t rowBytes, int64_t rows, int64_t r, uint8_t* out);

// What the paired kernel needs of a vector beyond its blocks, per pair of
// blocks, in the lanes of the kernel's sums: -offset (16 for q5_0, 8 for
// q4_0) times the sum of each block's activations, taken off in the integer
// sums, and the block's activation scale.
struct PairInputs {
  int32_t seed[8];
  float scale[8];
};
// blocks / 2 entries at `out` for one vector's blocks.
void preparePairInputs(TensorType type, const Q8Block* x, int64_t blocks, PairInputs* out);
// out[4v + i] = dot(row i of the four paired rows at `four`, vector v) for
// v < nVec (1..4), `x` holding the vectors' blocks one vector after another
// and `in` their entries likewise. When `ahead` is not null, the first
// blocks / 2 pairs' bytes from there (rows read later) are asked for as the
// kernel reads its own, a line or two per pair, rather than all at once.
using PairedKernel = void (*)(const uint8_t* four, const Q8Block* x, const PairInputs* in, int64_t blocks, int nVec,
                              float* out, const uint8_t* ahead);
// Null where pairedRowsHelp is false.
PairedKernel pairedKernel(DotIsa isa, TensorType type);
// The same for eight rows, two fours from `eight` (the second 4 * rowBytes
// on), out[8v + i] for row i, with the four-row kernel's bits; only on the
// 512-bit form (null elsewhere).
using PairedEightKernel = void (*)(const uint8_t* eight, size_t rowBytes, const Q8Block* x, const PairInputs* in,
                                   int64_t blocks, int nVec, float* out);
PairedEightKernel pairedEightKernel(DotIsa isa, TensorType type);

}  // namespace velquarin::compute
