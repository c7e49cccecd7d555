/*
 * Maps stored type numbers to types, gives each type's block geometry and row size, converts
 * between f16 and f32 bit by bit, and expands rows of every format to f32. The bulk f16
 * conversions check the processor's features on each call, hand groups of eight values to F16C and
 * pass any tail to the scalar converters. dequantizeRow copies or widens the per-value types
 * directly, and walks the quantised ones one block at a time, reading each block's f16 scale
 * before its codes.
 */
#include "compute/tensor_types.h"

#include "compute/cpu_features.h"

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <limits>

namespace velquarin::compute {
namespace {

// Values per block of every quantised type; dequantizeRow runs n / 32 whole blocks, so a remainder
// of n is never written.
constexpr std::int64_t kQuantBlock = 32;

// Assembles little-endian values byte by byte, whatever the host order, so unaligned fields work
// too: q5_0's qh word sits at byte 2 of a 22-byte block.
std::uint16_t loadU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t loadU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The F16C forms below use 256-bit float registers, so AVX must be reported as well as F16C.
bool haveF16c() { return cpuFeatures().f16c && cpuFeatures().avx; }

__attribute__((target("avx,f16c"))) void f16ToF32F16c(const std::uint16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  // Eight halves fill one 128-bit load and widen to one 256-bit store; for n = 20 that is two
  // groups, then four scalar conversions.
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) dst[i] = f16ToF32(src[i]);
}

__attribute__((target("avx,f16c"))) void f32ToF16F16c(const float* src, std::uint16_t* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Nearest-even rounding, the same rule f32ToF16 uses for finite values.
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = f32ToF16(src[i]);
}

}  // namespace

// Numbers 4 and 5 have no case, so like any other unknown number they give nothing.
std::optional<TensorType> tensorTypeFromId(std::int32_t id) {
  switch (id) {
    case 0: return TensorType::F32;
    case 1: return TensorType::F16;
    case 2: return TensorType::Q4_0;
    case 3: return TensorType::Q4_1;
    case 6: return TensorType::Q5_0;
    case 7: return TensorType::Q5_1;
    case 8: return TensorType::Q8_0;
    default: return std::nullopt;
  }
}

const char* tensorTypeName(TensorType type) {
  switch (type) {
    case TensorType::F32: return "f32";
    case TensorType::F16: return "f16";
    case TensorType::Q4_0: return "q4_0";
    case TensorType::Q4_1: return "q4_1";
    case TensorType::Q5_0: return "q5_0";
    case TensorType::Q5_1: return "q5_1";
    case TensorType::Q8_0: return "q8_0";
    case TensorType::I8: return "i8";
  }
  return "?";
}

std::int64_t blockSize(TensorType type) {
  return (type == TensorType::F32 || type == TensorType::F16 || type == TensorType::I8) ? 1 : kQuantBlock;
}

std::size_t blockBytes(TensorType type) {
  switch (type) {
    case TensorType::F32: return 4;
    case TensorType::F16: return 2;
    case TensorType::Q4_0: return 18;
    case TensorType::Q4_1: return 20;
    case TensorType::Q5_0: return 22;
    case TensorType::Q5_1: return 24;
    case TensorType::Q8_0: return 34;
    case TensorType::I8: return 1;
  }
  return 0;
}

std::optional<std::size_t> rowBytes(TensorType type, std::int64_t n) {
  const std::int64_t block = blockSize(type);
  if (n < 0 || n % block != 0) return std::nullopt;
  const auto blocks = static_cast<std::uint64_t>(n / block);
  const std::uint64_t bytesPerBlock = blockBytes(type);
  // Checks the product before forming it, so blocks * bytesPerBlock cannot wrap. Example: q4_0
  // with n = 64 gives 2 * 18 = 36 bytes; n = 40 is not a whole block and gives nothing.
  if (blocks > std::numeric_limits<std::size_t>::max() / bytesPerBlock) return std::nullopt;
  return static_cast<std::size_t>(blocks * bytesPerBlock);
}

float f16ToF32(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the implicit bit (bit 10) appears and lowers the exponent once per shift.
      // Example: 0x0001 needs 10 shifts, giving biased exponent 127 - 15 + 1 - 10 = 103, that is
      // 2^-24.
      int shift = 0;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        ++shift;
      }
      mantissa &= 0x3ffu;
      bits = sign | (static_cast<std::uint32_t>(127 - 15 + 1 - shift) << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1f) {
    // Infinity keeps a zero mantissa, and a NaN keeps its payload shifted into the top mantissa
    // bits.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t f32ToF16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t absBits = bits & 0x7fffffffu;
  if (absBits >= 0x7f800000u) {  // inf or NaN
    return static_cast<std::uint16_t>(sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0u));
  }
  // 0x477ff000 is 65520, halfway between the largest half (65504) and the next step; ties round to
  // even, which here is infinity, so everything from there on overflows.
  if (absBits >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past max
  const int exponent = static_cast<int>(absBits >> 23) - 127 + 15;
  std::uint32_t mantissa = (absBits & 0x7fffffu) | 0x800000u;
  if (exponent <= 0) {  // subnormal half or zero
    // The half exponent is at most 0 here, so the value is below 2^-14. Below 2^-25 (half the
    // smallest subnormal) it rounds to zero. shift is at least 14: exponent 0 turns the 24-bit
    // mantissa into 0x200 and up, that is 2^-15 and up.
    if (exponent < -10) return sign;
    const int shift = 14 - exponent;  // 24-bit mantissa down to the subnormal's 10 bits
    const std::uint32_t halfMant = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    std::uint32_t rounded = halfMant + ((rest > halfway || (rest == halfway && (halfMant & 1u))) ? 1u : 0u);
    return static_cast<std::uint16_t>(sign | rounded);
  }
  std::uint32_t halfBits = (static_cast<std::uint32_t>(exponent) << 10) | ((mantissa >> 13) & 0x3ffu);
  const std::uint32_t rest = mantissa & 0x1fffu;
  // Rounding 0x3ff up carries into the exponent, which is the correct next power of two, e.g. just
  // under 2048 becomes 2048.
  if (rest > 0x1000u || (rest == 0x1000u && (halfBits & 1u))) ++halfBits;  // may carry into the exponent
  return static_cast<std::uint16_t>(sign | halfBits);
}

void f16ToF32(const std::uint16_t* src, float* dst, std::size_t n) {
  if (haveF16c()) {
    f16ToF32F16c(src, dst, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] = f16ToF32(src[i]);
}

void f32ToF16(const float* src, std::uint16_t* dst, std::size_t n) {
  if (haveF16c()) {
    f32ToF16F16c(src, dst, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] = f32ToF16(src[i]);
}

void dequantizeRow(TensorType type, const void* src, float* dst, std::int64_t n) {
  const auto* p = static_cast<const unsigned char*>(src);
  switch (type) {
    // memcpy because src need not be float-aligned.
    case TensorType::F32: std::memcpy(dst, p, static_cast<std::size_t>(n) * sizeof(float)); return;
    case TensorType::F16:
      for (std::int64_t i = 0; i < n; ++i) dst[i] = f16ToF32(loadU16(p + 2 * i));
      return;
    case TensorType::I8:
      for (std::int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(static_cast<signed char>(p[i]));
      return;
    default: break;
  }
  const std::size_t bytes = blockBytes(type);
  for (std::int64_t b = 0; b < n / kQuantBlock; ++b, p += bytes, dst += kQuantBlock) {
    const float d = f16ToF32(loadU16(p));
    switch (type) {
      case TensorType::Q4_0: {
        const unsigned char* qs = p + 2;
        for (int j = 0; j < 16; ++j) {
          // Nibble codes are offset by 8: byte 0x3A gives value j = (10 - 8) * d and value j + 16
          // = (3 - 8) * d.
          dst[j] = static_cast<float>((qs[j] & 0x0f) - 8) * d;
          dst[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
        }
        break;
      }
      case TensorType::Q4_1: {
        const float m = f16ToF32(loadU16(p + 2));
        const unsigned char* qs = p + 4;
        for (int j = 0; j < 16; ++j) {
          dst[j] = static_cast<float>(qs[j] & 0x0f) * d + m;
          dst[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
        }
        break;
      }
      case TensorType::Q5_0: {
        const std::uint32_t qh = loadU32(p + 2);
        const unsigned char* qs = p + 6;
        for (int j = 0; j < 16; ++j) {
          // Bit j of qh is bit 4 of value j, and bit j + 16 is bit 4 of value j + 16, giving codes
          // 0..31 centred by subtracting 16.
          const int lo = (qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
          const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
          dst[j] = static_cast<float>(lo - 16) * d;
          dst[j + 16] = static_cast<float>(hi - 16) * d;
        }
        break;
      }
      case TensorType::Q5_1: {
        const float m = f16ToF32(loadU16(p + 2));
        const std::uint32_t qh = loadU32(p + 4);
        const unsigned char* qs = p + 8;
        for (int j = 0; j < 16; ++j) {
          const int lo = (qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1u) << 4);
          const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
          dst[j] = static_cast<float>(lo) * d + m;
          dst[j + 16] = static_cast<float>(hi) * d + m;
        }
        break;
      }
      case TensorType::Q8_0: {
        const auto* qs = reinterpret_cast<const signed char*>(p + 2);
        for (int j = 0; j < 32; ++j) dst[j] = static_cast<float>(qs[j]) * d;
        break;
      }
      default: return;
    }
  }
}

}  // namespace velquarin::compute
