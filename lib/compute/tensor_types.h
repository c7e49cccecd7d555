// The ggml tensor element types the model files use, and what the runtime
// needs to read them: block geometry, bytes per row, dequantisation of a row
// to f32 and f16 <-> f32 conversion.
//
// Block formats (32 values per block, little-endian, no padding):
//   q4_0  d:f16, 16 bytes of nibbles            x = (q - 8) * d
//   q4_1  d:f16, m:f16, 16 bytes of nibbles     x = q * d + m
//   q5_0  d:f16, qh:u32, 16 bytes of nibbles    x = (q - 16) * d, bit 4 from qh
//   q5_1  d:f16, m:f16, qh:u32, nibbles         x = q * d + m
//   q8_0  d:f16, 32 x int8                      x = q * d
// and one type no ggml file holds: i8, one int8 per value, with a float32
// scale per row kept beside the rows (WeightMatrix::scales), x = q / scale,
// as CTranslate2's int8 weights are.
// Value j of a nibble block is the low nibble of byte j for j < 16 and the
// high nibble of byte j - 16 otherwise.
//
// The bulk f16 conversions use F16C when the processor reports it at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velquarin::compute {

// Values are the ggml type numbers stored in tensor records (I8 excepted:
// tensorTypeFromId never gives it).
enum class TensorType : std::int32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  I8 = 0x100,
};

// The type for a stored number, or nothing for a type the runtime cannot read.
std::optional<TensorType> tensorTypeFromId(std::int32_t id);
const char* tensorTypeName(TensorType type);

// Values per block (1 for f32 and f16) and bytes per block.
std::int64_t blockSize(TensorType type);
std::size_t blockBytes(TensorType type);

// Bytes of a row of n values, or nothing when n is negative, not a whole
// number of blocks, or the size would overflow.
std::optional<std::size_t> rowBytes(TensorType type, std::int64_t n);

// Converts n values (n a whole number of blocks) starting at src, which need
// not be aligned, to f32. For I8 these are the stored integers: the row's
// scale is the caller's to divide by.
void dequantizeRow(TensorType type, const void* src, float* dst, std::int64_t n);

float f16ToF32(std::uint16_t half);
// Round to nearest even; overflow gives infinity, NaN stays NaN.
std::uint16_t f32ToF16(float value);

void f16ToF32(const std::uint16_t* src, float* dst, std::size_t n);
void f32ToF16(const float* src, std::uint16_t* dst, std::size_t n);

}  // namespace velquarin::compute
