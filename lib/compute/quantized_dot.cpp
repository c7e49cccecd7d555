#include "compute/quantized_dot.h"

#include "compute/cpu_features.h"
#include "compute/simd.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// GCC 12 takes the "undefined" pass-through operand of the AVX-512
// intrinsics for an uninitialised variable once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace velquarin::compute {
namespace {

constexpr int kBlock = 32;

uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t loadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

template <TensorType T>
constexpr size_t kBlockBytes = T == TensorType::Q4_0   ? 18
                               : T == TensorType::Q4_1 ? 20
                               : T == TensorType::Q5_0 ? 22
                               : T == TensorType::Q5_1 ? 24
                                                       : 34;

// Where the 4-bit codes, the fifth bits and the minimum sit in a block.
template <TensorType T>
constexpr bool kHasMin = T == TensorType::Q4_1 || T == TensorType::Q5_1;
template <TensorType T>
constexpr bool kHasHighBits = T == TensorType::Q5_0 || T == TensorType::Q5_1;
template <TensorType T>
constexpr size_t kNibbleOffset = 2 + (kHasMin<T> ? 2 : 0) + (kHasHighBits<T> ? 4 : 0);
template <TensorType T>
constexpr int kOffset = T == TensorType::Q4_0   ? 8
                        : T == TensorType::Q5_0 ? 16
                                                : 0;

// The block's scale and, for the types with a minimum, the minimum: the
// coefficient of the activations' sum.
template <TensorType T>
inline void blockScales(const uint8_t* block, float& scale, float& sumCoefficient) {
  scale = f16ToF32(loadU16(block));
  sumCoefficient = kHasMin<T> ? f16ToF32(loadU16(block + 2)) : 0.0f;
}

// Code j of a block with its offset taken off: -8..7 (q4_0), -16..15
// (q5_0), -128..127 (q8_0), or 0..15, 0..31 for the types with a minimum.
// Every form takes the offset off in its integer sums, so that a row's
// result does not hang on how each form rounds a separate correction.
template <TensorType T>
inline int blockCode(const uint8_t* block, int j) {
  if constexpr (T == TensorType::Q8_0) {
    return static_cast<int8_t>(block[2 + j]);
  } else {
    const uint8_t byte = block[kNibbleOffset<T> + (j & 15)];
    int code = j < 16 ? (byte & 15) : (byte >> 4);
    if constexpr (kHasHighBits<T>) {
      const uint32_t high = loadU32(block + 2 + (kHasMin<T> ? 2 : 0));
      code |= static_cast<int>((high >> j) & 1u) << 4;
    }
    return code - kOffset<T>;
  }
}

template <TensorType T>
void rowDotScalar(const uint8_t* row, const Q8Block* x, int64_t blocks, int nVec, float* out) {
  for (int k = 0; k < nVec; ++k) out[k] = 0.0f;
  for (int64_t b = 0; b < blocks; ++b) {
    const uint8_t* block = row + static_cast<size_t>(b) * kBlockBytes<T>;
    int codes[kBlock];
    for (int j = 0; j < kBlock; ++j) codes[j] = blockCode<T>(block, j);
    float scale, sumCoefficient;
    blockScales<T>(block, scale, sumCoefficient);
    for (int k = 0; k < nVec; ++k) {
      const Q8Block& xb = x[k * blocks + b];
      int32_t sum = 0;
      for (int j = 0; j < kBlock; ++j) sum += codes[j] * xb.qs[j];
      out[k] += static_cast<float>(sum) * xb.d * scale;
      if constexpr (kHasMin<T>) out[k] += sumCoefficient * xb.scaledSum;
    }
  }
}

// ---- x86 forms: the codes of a block as 32 bytes, then one integer dot per
// activation vector. Only the integer dot differs between the forms.

#define VELQUARIN_AVX2 "avx2,fma,f16c"

// The 32 four-bit codes packed in 16 bytes, code j in byte j: the low
// nibbles are codes 0-15, the high ones 16-31. The bytes go to both halves
// of the register, and only the upper half is shifted.
__attribute__((target(VELQUARIN_AVX2))) inline __m256i nibbleCodes(const uint8_t* packed) {
  const __m256i both = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(packed)));
  return _mm256_and_si256(_mm256_srlv_epi64(both, _mm256_setr_epi64x(0, 0, 4, 4)), _mm256_set1_epi8(15));
}

// What blockUnsignedCodes leaves on the codes, taken off in the integer sums.
template <TensorType T>
constexpr int kCodeOffset = T == TensorType::Q8_0 ? 128 : kOffset<T>;

// The codes of a block as unsigned bytes, before the offset is taken off:
// 0..15 (4-bit), 0..31 (5-bit), or a q8_0 code with its sign bit flipped
// (code + 128).
template <TensorType T>
__attribute__((target(VELQUARIN_AVX2))) inline __m256i blockUnsignedCodes(const uint8_t* block) {
  if constexpr (T == TensorType::Q8_0) {
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2)),
                            _mm256_set1_epi8(static_cast<char>(0x80)));
  } else {
    __m256i codes = nibbleCodes(block + kNibbleOffset<T>);
    if constexpr (kHasHighBits<T>) {
      // Byte j takes byte j / 8 of the fifth bits, keeps bit j % 8 of it and
      // turns it into 0x10.
      const __m256i spread =
          _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(loadU32(block + 2 + (kHasMin<T> ? 2 : 0)))),
                              _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                               3, 3, 3, 3, 3, 3, 3, 3));
      const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
      const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
      codes = _mm256_or_si256(codes, _mm256_and_si256(set, _mm256_set1_epi8(16)));
    }
    return codes;
  }
}

// The codes with their offset taken off, as blockCode gives them.
template <TensorType T>
__attribute__((target(VELQUARIN_AVX2))) inline __m256i blockCodes(const uint8_t* block) {
  if constexpr (T == TensorType::Q8_0) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
  } else if constexpr (kOffset<T> == 0) {
    return blockUnsignedCodes<T>(block);
  } else {
    return _mm256_sub_epi8(blockUnsignedCodes<T>(block), _mm256_set1_epi8(kOffset<T>));
  }
}

// Types whose codes are signed once the offset is off: the byte dot takes
// |code| and moves the sign to the activation.
template <TensorType T>
constexpr bool kSignedCodes = !kHasMin<T>;

// The block's scales as blockScales gives them, widened by the F16C
// instruction instead of a call.
template <TensorType T>
__attribute__((target(VELQUARIN_AVX2))) inline void blockScalesF16c(const uint8_t* block, float& scale,
                                                                    float& sumCoefficient) {
  scale = _cvtsh_ss(loadU16(block));
  sumCoefficient = kHasMin<T> ? _cvtsh_ss(loadU16(block + 2)) : 0.0f;
}

// One row against B activation vectors. The unsigned operand of the byte
// dot is the code itself, or |code| with the sign moved to the activation
// for the signed codes.
#define VELQUARIN_ROW_KERNEL(Name, Target, DotBytes)                                                            \
  template <TensorType T, int B>                                                                                \
  __attribute__((target(Target))) void Name(const uint8_t* row, const Q8Block* x, int64_t blocks, float* out) { \
    __m256 acc[B];                                                                                              \
    float corrections[B];                                                                                       \
    for (int k = 0; k < B; ++k) {                                                                               \
      acc[k] = _mm256_setzero_ps();                                                                             \
      corrections[k] = 0.0f;                                                                                    \
    }                                                                                                           \
    for (int64_t b = 0; b < blocks; ++b) {                                                                      \
      const uint8_t* block = row + static_cast<size_t>(b) * kBlockBytes<T>;                                     \
      const __m256i codes = blockCodes<T>(block);                                                               \
      const __m256i unsignedCodes = kSignedCodes<T> ? _mm256_sign_epi8(codes, codes) : codes;                   \
      float scale, sumCoefficient;                                                                              \
      blockScalesF16c<T>(block, scale, sumCoefficient);                                                         \
      for (int k = 0; k < B; ++k) {                                                                             \
        const Q8Block& xb = x[k * blocks + b];                                                                  \
        __m256i activations = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb.qs));                      \
        if (kSignedCodes<T>) activations = _mm256_sign_epi8(activations, codes);                                \
        const __m256i sums = DotBytes(unsignedCodes, activations);                                              \
        acc[k] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), _mm256_set1_ps(scale * xb.d), acc[k]);               \
        if (kHasMin<T>) corrections[k] += sumCoefficient * xb.scaledSum;                                        \
      }                                                                                                         \
    }                                                                                                           \
    for (int k = 0; k < B; ++k) out[k] = horizontalSum(acc[k]) + corrections[k];                                \
  }

__attribute__((target(VELQUARIN_AVX2))) inline __m256i dotBytesAvx2(__m256i u, __m256i s) {
  // Pairs of u8 * s8 stay below 2 * 127 * 128, inside int16.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
}
__attribute__((target(VELQUARIN_AVX2 ",avxvnni"))) inline __m256i dotBytesAvxVnni(__m256i u, __m256i s) {
  return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), u, s);
}
__attribute__((target(VELQUARIN_AVX2 ",avx512f,avx512vl,avx512vnni"))) inline __m256i dotBytesAvx512Vnni(__m256i u,
                                                                                                         __m256i s) {
  return _mm256_dpbusd_epi32(_mm256_setzero_si256(), u, s);
}

// The integer sums of one block against its activations, a lane per four
// codes: sum((code - offset) * activation), however each form gets there.
// `seed` is -offset * (each lane's four activations summed), made once per
// block for all the rows of a pass.
__attribute__((target(VELQUARIN_AVX2))) inline __m256i laneSeedAvx2(int offset, __m256i activations) {
  // offset * (a + b) stays within int16: 128 * 254 at most.
  const __m256i pairs = _mm256_maddubs_epi16(_mm256_set1_epi8(static_cast<char>(offset)), activations);
  return _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

template <TensorType T>
__attribute__((target(VELQUARIN_AVX2))) inline __m256i laneDotAvx2(const uint8_t* block, __m256i activations,
                                                                   __m256i seed) {
  if constexpr (T == TensorType::Q8_0) {
    // code + 128 times an activation can leave int16 in pairs: the sign
    // moves to the activation instead, and the seed goes unused (the
    // compiler drops it).
    const __m256i codes = blockCodes<T>(block);
    return dotBytesAvx2(_mm256_sign_epi8(codes, codes), _mm256_sign_epi8(activations, codes));
  } else {
    return _mm256_add_epi32(dotBytesAvx2(blockUnsignedCodes<T>(block), activations), seed);
  }
}

#define VELQUARIN_LANE_DOT_VNNI(Name, Target, Dpbusd)                                                            \
  __attribute__((target(Target))) inline __m256i Name##Seed(int offset, __m256i activations) {                   \
    const __m256i zero = _mm256_setzero_si256();                                                                 \
    return _mm256_sub_epi32(zero, Dpbusd(zero, _mm256_set1_epi8(static_cast<char>(offset)), activations));       \
  }                                                                                                              \
  template <TensorType T>                                                                                        \
  __attribute__((target(Target))) inline __m256i Name(const uint8_t* block, __m256i activations, __m256i seed) { \
    return Dpbusd(seed, blockUnsignedCodes<T>(block), activations);                                              \
  }

VELQUARIN_LANE_DOT_VNNI(laneDotAvxVnni, VELQUARIN_AVX2 ",avxvnni", _mm256_dpbusd_avx_epi32)
VELQUARIN_LANE_DOT_VNNI(laneDotAvx512Vnni, VELQUARIN_AVX2 ",avx512f,avx512vl,avx512vnni", _mm256_dpbusd_epi32)

// Four rows against one activation vector: each activation block is loaded
// once for the four, and the four rows' sums are independent chains. The
// float work is the 512-bit form's, lane for lane: even blocks in one
// accumulator and odd ones in another (its low and high halves), each
// block's integer sums times the activations' scale, then times the
// weights' scale, and the two halves added before the lanes are. So every
// form gives a row the same bits.
struct BlockInputs {
  __m256i activations;
  __m256i seed;
  __m256 scale;  // the activations' scale in every lane
  __m256 sum;    // scaledSum in the first lane, for the minimums
};

#define VELQUARIN_FOUR_ROW_KERNEL(Name, Target, LaneDot, LaneSeed)                                                     \
  template <TensorType T>                                                                                              \
  __attribute__((target(Target))) inline BlockInputs Name##Inputs(const Q8Block& xb) {                                 \
    BlockInputs in;                                                                                                    \
    in.activations = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb.qs));                                      \
    in.seed = kCodeOffset<T> == 0 ? _mm256_setzero_si256() : LaneSeed(kCodeOffset<T>, in.activations);                 \
    in.scale = _mm256_set1_ps(xb.d);                                                                                   \
    in.sum = kHasMin<T> ? _mm256_setr_ps(xb.scaledSum, 0, 0, 0, 0, 0, 0, 0) : _mm256_setzero_ps();                     \
    return in;                                                                                                         \
  }                                                                                                                    \
  template <TensorType T>                                                                                              \
  __attribute__((target(Target))) inline __m256 Name##Block(const uint8_t* block, const BlockInputs& in, __m256 acc) { \
    const __m256i sums = LaneDot<T>(block, in.activations, in.seed);                                                   \
    const __m256 weightScale = _mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(loadU16(block))));                    \
    acc = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), in.scale), weightScale, acc);                        \
    if constexpr (kHasMin<T>) {                                                                                        \
      acc = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(loadU16(block + 2)))), in.sum, acc);     \
    }                                                                                                                  \
    return acc;                                                                                                        \
  }                                                                                                                    \
  template <TensorType T>                                                                                              \
  __attribute__((target(Target))) void Name(const uint8_t* row, size_t stride, const Q8Block* x, int64_t blocks,       \
                                            float* out) {                                                              \
    constexpr size_t kBytes = kBlockBytes<T>;                                                                          \
    __m256 even[4], odd[4];                                                                                            \
    for (int i = 0; i < 4; ++i) even[i] = odd[i] = _mm256_setzero_ps();                                                \
    int64_t b = 0;                                                                                                     \
    for (; b + 2 <= blocks; b += 2) {                                                                                  \
      const uint8_t* at = row + static_cast<size_t>(b) * kBytes;                                                       \
      const BlockInputs first = Name##Inputs<T>(x[b]);                                                                 \
      for (int i = 0; i < 4; ++i) even[i] = Name##Block<T>(at + i * stride, first, even[i]);                           \
      const BlockInputs second = Name##Inputs<T>(x[b + 1]);                                                            \
      for (int i = 0; i < 4; ++i) odd[i] = Name##Block<T>(at + kBytes + i * stride, second, odd[i]);                   \
    }                                                                                                                  \
    if (b < blocks) {                                                                                                  \
      const BlockInputs last = Name##Inputs<T>(x[b]);                                                                  \
      const uint8_t* at = row + static_cast<size_t>(b) * kBytes;                                                       \
      for (int i = 0; i < 4; ++i) even[i] = Name##Block<T>(at + i * stride, last, even[i]);                            \
    }                                                                                                                  \
    for (int i = 0; i < 4; ++i) out[i] = horizontalSum(_mm256_add_ps(even[i], odd[i]));                                \
  }

VELQUARIN_FOUR_ROW_KERNEL(fourRowsAvx2, VELQUARIN_AVX2, laneDotAvx2, laneSeedAvx2)
VELQUARIN_FOUR_ROW_KERNEL(fourRowsAvxVnni, VELQUARIN_AVX2 ",avxvnni", laneDotAvxVnni, laneDotAvxVnniSeed)
VELQUARIN_FOUR_ROW_KERNEL(fourRowsAvx512Vnni, VELQUARIN_AVX2 ",avx512f,avx512vl,avx512vnni", laneDotAvx512Vnni,
                          laneDotAvx512VnniSeed)

// ---- q4_0 and q5_0 rows in fours (quantized_dot.h): each pair of blocks of
// four rows read as eight registers of codes, the eight integer dots of a
// pair folded into one register, and the float work done once for all eight.
template <TensorType T>
constexpr size_t kFourPairBytes = 8 * kBlockBytes<T>;
constexpr size_t kFourLowBits = 16;  // q5_0
template <TensorType T>
constexpr size_t kFourCodes = T == TensorType::Q5_0 ? 48 : 16;

// The codes of pair j of four rows, from its bytes `p`: a[q] holds codes
// 8q..8q + 7 of the even block and b[q] those of the odd one, row i in bytes
// 8i..8i + 7, unsigned (0..15 or 0..31).
template <TensorType T>
__attribute__((target(VELQUARIN_AVX2))) inline void fourRowPairCodes(const uint8_t* p, __m256i a[4], __m256i b[4]) {
  if constexpr (T == TensorType::Q4_0) {
    const __m256i four = _mm256_set1_epi8(0x0F);
    for (int q = 0; q < 4; ++q) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kFourCodes<T> + 32 * q));
      a[q] = _mm256_and_si256(x, four);
      b[q] = _mm256_and_si256(_mm256_srli_epi16(x, 4), four);
    }
  } else {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kFourLowBits));
    const __m256i lows[4] = {low, _mm256_srli_epi16(low, 2), _mm256_srli_epi16(low, 4), _mm256_srli_epi16(low, 6)};
    const __m256i five = _mm256_set1_epi8(0x1F), top = _mm256_set1_epi8(0x1C), two = _mm256_set1_epi8(3);
    for (int q = 0; q < 4; ++q) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kFourCodes<T> + 32 * q));
      a[q] = _mm256_and_si256(x, five);
      b[q] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(x, 3), top), _mm256_and_si256(lows[q], two));
    }
  }
}

// Eight activations in every quarter of a register.
__attribute__((target(VELQUARIN_AVX2))) inline __m256i eightEverywhere(const int8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return _mm256_set1_epi64x(v);
}

// The unsigned codes' dots with the activations of the even block (x0) and
// of the odd one (x1), whole per block and row, in the lanes
//   [even r0, even r1, odd r0, odd r1, even r2, even r3, odd r2, odd r3].
// Before the fold, a row's two lanes of each block hold its codes 8q..8q + 3
// and 8q + 4..8q + 7 summed over q. In int16, a lane of the byte dots summed
// over q holds eight products: at most 8 * 31 * 127, inside int16.
__attribute__((target(VELQUARIN_AVX2))) inline __m256i fourRowPairDotsAvx2(const __m256i a[4], const __m256i b[4],
                                                                           const int8_t* x0, const int8_t* x1) {
  __m256i even = _mm256_maddubs_epi16(a[0], eightEverywhere(x0));
  __m256i odd = _mm256_maddubs_epi16(b[0], eightEverywhere(x1));
  for (int q = 1; q < 4; ++q) {
    even = _mm256_add_epi16(even, _mm256_maddubs_epi16(a[q], eightEverywhere(x0 + 8 * q)));
    odd = _mm256_add_epi16(odd, _mm256_maddubs_epi16(b[q], eightEverywhere(x1 + 8 * q)));
  }
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_hadd_epi32(_mm256_madd_epi16(even, ones), _mm256_madd_epi16(odd, ones));
}

#define VELQUARIN_FOUR_ROW_PAIR_DOTS_VNNI(Name, Target, Dpbusd)                                                 \
  __attribute__((target(Target))) inline __m256i Name(const __m256i a[4], const __m256i b[4], const int8_t* x0, \
                                                      const int8_t* x1) {                                       \
    const __m256i zero = _mm256_setzero_si256();                                                                \
    const __m256i even =                                                                                        \
        _mm256_add_epi32(Dpbusd(Dpbusd(zero, a[0], eightEverywhere(x0)), a[1], eightEverywhere(x0 + 8)),        \
                         Dpbusd(Dpbusd(zero, a[2], eightEverywhere(x0 + 16)), a[3], eightEverywhere(x0 + 24))); \
    const __m256i odd =                                                                                         \
        _mm256_add_epi32(Dpbusd(Dpbusd(zero, b[0], eightEverywhere(x1)), b[1], eightEverywhere(x1 + 8)),        \
                         Dpbusd(Dpbusd(zero, b[2], eightEverywhere(x1 + 16)), b[3], eightEverywhere(x1 + 24))); \
    return _mm256_hadd_epi32(even, odd);                                                                        \
  }

VELQUARIN_FOUR_ROW_PAIR_DOTS_VNNI(fourRowPairDotsAvxVnni, VELQUARIN_AVX2 ",avxvnni", _mm256_dpbusd_avx_epi32)
VELQUARIN_FOUR_ROW_PAIR_DOTS_VNNI(fourRowPairDotsAvx512Vnni, VELQUARIN_AVX2 ",avx512f,avx512vl,avx512vnni",
                                  _mm256_dpbusd_epi32)

// Where a row's even and odd blocks sum in the eight lanes.
constexpr int kEvenLane[4] = {0, 1, 4, 5};
constexpr int kOddLane[4] = {2, 3, 6, 7};

// The four rows' results from their lanes, an odd last block (four blocks in
// the file's layout at `last`) first added to the even blocks' lanes, with the
// same arithmetic as the pairs'.
template <TensorType T>
void finishFourRows(float lanes[8], const uint8_t* last, int64_t blocks, const Q8Block* x, float* out) {
  if (blocks % 2 == 1) {
    const Q8Block& xb = x[blocks - 1];
    for (int i = 0; i < 4; ++i) {
      const uint8_t* block = last + static_cast<size_t>(i) * kBlockBytes<T>;
      int32_t sum = 0;
      for (int j = 0; j < kBlock; ++j) sum += blockCode<T>(block, j) * xb.qs[j];
      float& lane = lanes[kEvenLane[i]];
      lane = std::fma(static_cast<float>(sum) * xb.d, f16ToF32(loadU16(block)), lane);
    }
  }
  for (int i = 0; i < 4; ++i) out[i] = lanes[kEvenLane[i]] + lanes[kOddLane[i]];
}

// Asks for the lines of one pair's bytes at `p`: as many lines as cover the
// pair wherever it starts, so that pairs one after another leave no line out.
template <TensorType T>
inline void askForPair(const uint8_t* p) {
  for (size_t at = 0; at < kFourPairBytes<T>; at += 64)
    _mm_prefetch(reinterpret_cast<const char*>(p + at), _MM_HINT_T0);
}

#define VELQUARIN_PAIRED_KERNEL(Name, Target, PairDots)                                                                \
  template <TensorType T, int V>                                                                                       \
  __attribute__((target(Target))) void Name##Fixed(const uint8_t* four, const Q8Block* x, const PairInputs* in,        \
                                                   int64_t blocks, float* out, const uint8_t* ahead) {                 \
    const int64_t pairs = blocks / 2;                                                                                  \
    __m256 acc[V];                                                                                                     \
    for (int v = 0; v < V; ++v) acc[v] = _mm256_setzero_ps();                                                          \
    for (int64_t j = 0; j < pairs; ++j) {                                                                              \
      const uint8_t* p = four + static_cast<size_t>(j) * kFourPairBytes<T>;                                            \
      if (ahead != nullptr) askForPair<T>(ahead + static_cast<size_t>(j) * kFourPairBytes<T>);                         \
      __m256i a[4], b[4];                                                                                              \
      fourRowPairCodes<T>(p, a, b);                                                                                    \
      const __m256 weightScales = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));               \
      for (int v = 0; v < V; ++v) {                                                                                    \
        const Q8Block* xv = x + v * blocks + 2 * j;                                                                    \
        const PairInputs& iv = in[v * pairs + j];                                                                      \
        const __m256i sums = _mm256_add_epi32(PairDots(a, b, xv[0].qs, xv[1].qs),                                      \
                                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(iv.seed)));          \
        acc[v] =                                                                                                       \
            _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), _mm256_loadu_ps(iv.scale)), weightScales, acc[v]); \
      }                                                                                                                \
    }                                                                                                                  \
    const uint8_t* last = four + static_cast<size_t>(pairs) * kFourPairBytes<T>;                                       \
    for (int v = 0; v < V; ++v) {                                                                                      \
      float lanes[8];                                                                                                  \
      _mm256_storeu_ps(lanes, acc[v]);                                                                                 \
      finishFourRows<T>(lanes, last, blocks, x + v * blocks, out + 4 * v);                                             \
    }                                                                                                                  \
  }                                                                                                                    \
  template <TensorType T>                                                                                              \
  void Name(const uint8_t* four, const Q8Block* x, const PairInputs* in, int64_t blocks, int nVec, float* out,         \
            const uint8_t* ahead) {                                                                                    \
    switch (nVec) {                                                                                                    \
      case 1: Name##Fixed<T, 1>(four, x, in, blocks, out, ahead); break;                                               \
      case 2: Name##Fixed<T, 2>(four, x, in, blocks, out, ahead); break;                                               \
      case 3: Name##Fixed<T, 3>(four, x, in, blocks, out, ahead); break;                                               \
      default: Name##Fixed<T, 4>(four, x, in, blocks, out, ahead); break;                                              \
    }                                                                                                                  \
  }

VELQUARIN_PAIRED_KERNEL(pairedRowsAvx2, VELQUARIN_AVX2, fourRowPairDotsAvx2)
VELQUARIN_PAIRED_KERNEL(pairedRowsAvxVnni, VELQUARIN_AVX2 ",avxvnni", fourRowPairDotsAvxVnni)
VELQUARIN_PAIRED_KERNEL(pairedRowsAvx512Vnni, VELQUARIN_AVX2 ",avx512f,avx512vl,avx512vnni", fourRowPairDotsAvx512Vnni)

// Eight rows (two fours, `rowBytes` * 4 apart) in one pass on the 512-bit
// form: each register holds the same register of both fours, one in each
// half, and every lane does what the four-row kernel's does, so the sums are
// its bits.
#define VELQUARIN_AVX512_PAIRED VELQUARIN_AVX2 ",avx512f,avx512bw,avx512vl,avx512vnni"

__attribute__((target(VELQUARIN_AVX512_PAIRED))) inline __m512i bothHalves(const uint8_t* first,
                                                                           const uint8_t* second) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first))),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second)), 1);
}

template <TensorType T>
__attribute__((target(VELQUARIN_AVX512_PAIRED))) inline void eightRowPairCodes(const uint8_t* p0, const uint8_t* p1,
                                                                               __m512i a[4], __m512i b[4]) {
  if constexpr (T == TensorType::Q4_0) {
    const __m512i four = _mm512_set1_epi8(0x0F);
    for (int q = 0; q < 4; ++q) {
      const __m512i x = bothHalves(p0 + kFourCodes<T> + 32 * q, p1 + kFourCodes<T> + 32 * q);
      a[q] = _mm512_and_si512(x, four);
      b[q] = _mm512_and_si512(_mm512_srli_epi16(x, 4), four);
    }
  } else {
    const __m512i low = bothHalves(p0 + kFourLowBits, p1 + kFourLowBits);
    const __m512i lows[4] = {low, _mm512_srli_epi16(low, 2), _mm512_srli_epi16(low, 4), _mm512_srli_epi16(low, 6)};
    const __m512i five = _mm512_set1_epi8(0x1F), top = _mm512_set1_epi8(0x1C), two = _mm512_set1_epi8(3);
    for (int q = 0; q < 4; ++q) {
      const __m512i x = bothHalves(p0 + kFourCodes<T> + 32 * q, p1 + kFourCodes<T> + 32 * q);
      a[q] = _mm512_and_si512(x, five);
      b[q] = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(x, 3), top), _mm512_and_si512(lows[q], two));
    }
  }
}

__attribute__((target(VELQUARIN_AVX512_PAIRED))) inline __m512i eightEverywhere512(const int8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return _mm512_set1_epi64(v);
}

// fourRowPairDots for both fours; the fold is hadd's, per 128-bit lane.
__attribute__((target(VELQUARIN_AVX512_PAIRED))) inline __m512i eightRowPairDots(const __m512i a[4], const __m512i b[4],
                                                                                 const int8_t* x0, const int8_t* x1) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i even = _mm512_add_epi32(
      _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, a[0], eightEverywhere512(x0)), a[1], eightEverywhere512(x0 + 8)),
      _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, a[2], eightEverywhere512(x0 + 16)), a[3],
                          eightEverywhere512(x0 + 24)));
  const __m512i odd = _mm512_add_epi32(
      _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, b[0], eightEverywhere512(x1)), b[1], eightEverywhere512(x1 + 8)),
      _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, b[2], eightEverywhere512(x1 + 16)), b[3],
                          eightEverywhere512(x1 + 24)));
  const __m512 e = _mm512_castsi512_ps(even), o = _mm512_castsi512_ps(odd);
  return _mm512_add_epi32(_mm512_castps_si512(_mm512_shuffle_ps(e, o, 0x88)),
                          _mm512_castps_si512(_mm512_shuffle_ps(e, o, 0xDD)));
}

template <TensorType T, int V>
__attribute__((target(VELQUARIN_AVX512_PAIRED))) void pairedEightRowsFixed(const uint8_t* eight, size_t rowBytes,
                                                                           const Q8Block* x, const PairInputs* in,
                                                                           int64_t blocks, float* out) {
  const int64_t pairs = blocks / 2;
  const uint8_t* second = eight + 4 * rowBytes;
  __m512 acc[V];
  for (int v = 0; v < V; ++v) acc[v] = _mm512_setzero_ps();
  for (int64_t j = 0; j < pairs; ++j) {
    const uint8_t* p0 = eight + static_cast<size_t>(j) * kFourPairBytes<T>;
    const uint8_t* p1 = second + static_cast<size_t>(j) * kFourPairBytes<T>;
    __m512i a[4], b[4];
    eightRowPairCodes<T>(p0, p1, a, b);
    const __m256i halves =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1);
    const __m512 weightScales = _mm512_cvtph_ps(halves);
    for (int v = 0; v < V; ++v) {
      const Q8Block* xv = x + v * blocks + 2 * j;
      const PairInputs& iv = in[v * pairs + j];
      const __m512i seed = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(iv.seed)));
      const __m512 scale =
          _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(iv.scale))));
      const __m512i sums = _mm512_add_epi32(eightRowPairDots(a, b, xv[0].qs, xv[1].qs), seed);
      acc[v] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(sums), scale), weightScales, acc[v]);
    }
  }
  for (int v = 0; v < V; ++v) {
    float lanes[16];
    _mm512_storeu_ps(lanes, acc[v]);
    const size_t last = static_cast<size_t>(pairs) * kFourPairBytes<T>;
    finishFourRows<T>(lanes, eight + last, blocks, x + v * blocks, out + 8 * v);
    finishFourRows<T>(lanes + 8, second + last, blocks, x + v * blocks, out + 8 * v + 4);
  }
}

template <TensorType T>
void pairedEightRowsAvx512(const uint8_t* eight, size_t rowBytes, const Q8Block* x, const PairInputs* in,
                           int64_t blocks, int nVec, float* out) {
  switch (nVec) {
    case 1: pairedEightRowsFixed<T, 1>(eight, rowBytes, x, in, blocks, out); break;
    case 2: pairedEightRowsFixed<T, 2>(eight, rowBytes, x, in, blocks, out); break;
    case 3: pairedEightRowsFixed<T, 3>(eight, rowBytes, x, in, blocks, out); break;
    default: pairedEightRowsFixed<T, 4>(eight, rowBytes, x, in, blocks, out); break;
  }
}
VELQUARIN_ROW_KERNEL(rowDotAvx2, VELQUARIN_AVX2, dotBytesAvx2)
VELQUARIN_ROW_KERNEL(rowDotAvxVnni, VELQUARIN_AVX2 ",avxvnni", dotBytesAvxVnni)
VELQUARIN_ROW_KERNEL(rowDotAvx512Vnni, VELQUARIN_AVX2 ",avx512f,avx512vl,avx512vnni", dotBytesAvx512Vnni)

// ---- The 512-bit form: blocks b and b + 1 side by side in one register, so
// that one byte dot covers 64 codes. vpermb gathers a pair's nibbles and
// scales from one load of its bytes, gf2p8affineqb isolates the nibbles, and
// the fifth bits become a byte mask. The
// code offset (8, 16, or 128 for q8_0, whose codes are made unsigned by
// flipping their sign bit) is taken off in the integer sums, seeded with
// -offset * the activations' sums; sums are scaled per block in the lanes and
// reduced once per row.

#define VELQUARIN_AVX512 VELQUARIN_AVX2 ",avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi,gfni"

template <TensorType T>
constexpr size_t kHighBitsOffset = 2 + (kHasMin<T> ? 2 : 0);

// Where vpermb takes each byte from in the bytes of a pair: the codes (byte j
// of block j / 32's nibbles) and the halves (the scales of the two blocks
// eight times each, then their minimums). Then one bit matrix per qword keeps
// the low nibble of each byte in the qwords of codes 0..15 of a block and the
// high nibble, moved down, in those of codes 16..31. (gf2p8affineqb: bit i of
// a result byte is the parity of the source byte and byte 7 - i of the matrix.)
struct PairTables {
  alignas(64) uint8_t nibbles[64] = {};
  alignas(64) uint64_t nibbleMatrices[8] = {};
  alignas(64) uint8_t halves[64] = {};
};
template <TensorType T>
constexpr PairTables makePairTables() {
  PairTables t;
  for (int j = 0; j < 64; ++j) {
    t.nibbles[j] = static_cast<uint8_t>((j / 32) * kBlockBytes<T> + kNibbleOffset<T> + (j % 16));
  }
  for (int q = 0; q < 8; ++q) t.nibbleMatrices[q] = q % 4 >= 2 ? 0x1020408000000000ull : 0x0102040800000000ull;
  for (int w = 0; w < 32; ++w) {
    const size_t from = (w / 8 % 2) * kBlockBytes<T> + (w >= 16 ? 2 : 0);
    t.halves[2 * w] = static_cast<uint8_t>(from);
    t.halves[2 * w + 1] = static_cast<uint8_t>(from + 1);
  }
  return t;
}
template <TensorType T>
constexpr PairTables kPairTables = makePairTables<T>();

constexpr uint64_t lowBytes(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// What the rows of a pass share at a pair of blocks (or at the last, single
// block of an odd row, whose upper half is zero).
struct PairActivations {
  __m512i values;
  __m512i seed;  // -offset * (sum of each lane's four activations)
  __m512 scale;  // each block's activation scale in its eight lanes
  __m512 sums;   // scaledSum of each block in its first lane, for the minimums
};

template <TensorType T, bool kPair>
__attribute__((target(VELQUARIN_AVX512))) inline PairActivations pairActivations(const Q8Block* x) {
  PairActivations a;
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[0].qs));
  if constexpr (kPair) {
    a.values = _mm512_inserti64x4(_mm512_castsi256_si512(first),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[1].qs)), 1);
    a.scale = _mm512_mask_mov_ps(_mm512_set1_ps(x[0].d), 0xFF00, _mm512_set1_ps(x[1].d));
  } else {
    a.values = _mm512_zextsi256_si512(first);
    a.scale = _mm512_maskz_mov_ps(0x00FF, _mm512_set1_ps(x[0].d));
  }
  const __m512i zero = _mm512_setzero_si512();
  a.seed = kCodeOffset<T> == 0
               ? zero
               : _mm512_sub_epi32(
                     zero, _mm512_dpbusd_epi32(zero, _mm512_set1_epi8(static_cast<char>(kCodeOffset<T>)), a.values));
  a.sums = _mm512_setzero_ps();
  if constexpr (kHasMin<T>) {
    a.sums = _mm512_maskz_mov_ps(0x0001, _mm512_set1_ps(x[0].scaledSum));
    if constexpr (kPair) a.sums = _mm512_mask_mov_ps(a.sums, 0x0100, _mm512_set1_ps(x[1].scaledSum));
  }
  return a;
}

// acc plus the pair's (or single block's) contribution to one row's sum.
template <TensorType T, bool kPair>
__attribute__((target(VELQUARIN_AVX512))) inline __m512 pairDot(const uint8_t* block, const PairActivations& a,
                                                                __m512 acc) {
  constexpr size_t kBytes = kBlockBytes<T>;
  const PairTables& tables = kPairTables<T>;
  __m512i codes, bytes;
  if constexpr (T == TensorType::Q8_0) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
    codes = kPair ? _mm512_inserti64x4(_mm512_castsi256_si512(first),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + kBytes + 2)), 1)
                  : _mm512_zextsi256_si512(first);
    codes = _mm512_xor_si512(codes, _mm512_set1_epi8(static_cast<char>(0x80)));
    bytes = _mm512_maskz_loadu_epi8(_cvtu64_mask64(lowBytes(kPair ? kBytes + 2 : 2)), block);
  } else {
    bytes = _mm512_maskz_loadu_epi8(_cvtu64_mask64(lowBytes(kPair ? 2 * kBytes : kBytes)), block);
    const __m512i spread =
        _mm512_permutexvar_epi8(_mm512_load_si512(reinterpret_cast<const __m512i*>(tables.nibbles)), bytes);
    codes = _mm512_gf2p8affine_epi64_epi8(
        spread, _mm512_load_si512(reinterpret_cast<const __m512i*>(tables.nibbleMatrices)), 0);
    if constexpr (kHasHighBits<T>) {
      uint64_t high = loadU32(block + kHighBitsOffset<T>);
      if constexpr (kPair) high |= static_cast<uint64_t>(loadU32(block + kBytes + kHighBitsOffset<T>)) << 32;
      codes = _mm512_mask_add_epi8(codes, _cvtu64_mask64(high), codes, _mm512_set1_epi8(16));
    }
  }
  const __m512i halves =
      _mm512_permutexvar_epi8(_mm512_load_si512(reinterpret_cast<const __m512i*>(tables.halves)), bytes);
  const __m512 scale = _mm512_cvtph_ps(_mm512_castsi512_si256(halves));
  const __m512i dot = _mm512_dpbusd_epi32(a.seed, codes, a.values);
  acc = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dot), a.scale), scale, acc);
  if constexpr (kHasMin<T>) acc = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm512_extracti64x4_epi64(halves, 1)), a.sums, acc);
  return acc;
}

// Four rows, `stride` bytes apart, against one vector.
template <TensorType T>
__attribute__((target(VELQUARIN_AVX512))) void fourRowsAvx512(const uint8_t* row, size_t stride, const Q8Block* x,
                                                              int64_t blocks, float* out) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  // One loop for the pairs and the odd last block keeps the sums in registers.
  for (int64_t b = 0; b < blocks; b += 2) {
    const uint8_t* at = row + static_cast<size_t>(b) * kBlockBytes<T>;
    if (b + 1 < blocks) [[likely]] {
      const PairActivations a = pairActivations<T, true>(x + b);
      acc0 = pairDot<T, true>(at, a, acc0);
      acc1 = pairDot<T, true>(at + stride, a, acc1);
      acc2 = pairDot<T, true>(at + 2 * stride, a, acc2);
      acc3 = pairDot<T, true>(at + 3 * stride, a, acc3);
    } else {
      const PairActivations a = pairActivations<T, false>(x + b);
      acc0 = pairDot<T, false>(at, a, acc0);
      acc1 = pairDot<T, false>(at + stride, a, acc1);
      acc2 = pairDot<T, false>(at + 2 * stride, a, acc2);
      acc3 = pairDot<T, false>(at + 3 * stride, a, acc3);
    }
  }
  const __m512 sums[4] = {acc0, acc1, acc2, acc3};
  for (int i = 0; i < 4; ++i) {
    // The register's halves added, then the eight lanes.
    const __m256 half = _mm256_add_ps(_mm512_castps512_ps256(sums[i]),
                                      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sums[i]), 1)));
    out[i] = horizontalSum(half);
  }
}

template <TensorType T, int B>
void rowDotScalarFixed(const uint8_t* row, const Q8Block* x, int64_t blocks, float* out) {
  rowDotScalar<T>(row, x, blocks, B, out);
}

template <TensorType T, int B>
QuantizedRowKernel kernelFor(DotIsa isa) {
  switch (isa) {
    case DotIsa::Avx512Vbmi:  // one row against several vectors stays on 256 bits
    case DotIsa::Avx512Vnni: return &rowDotAvx512Vnni<T, B>;
    case DotIsa::AvxVnni: return &rowDotAvxVnni<T, B>;
    case DotIsa::Avx2: return &rowDotAvx2<T, B>;
    case DotIsa::Scalar: break;
  }
  return &rowDotScalarFixed<T, B>;
}

template <TensorType T>
QuantizedRowKernel kernelFor(DotIsa isa, int nVec) {
  switch (nVec) {
    case 1: return kernelFor<T, 1>(isa);
    case 2: return kernelFor<T, 2>(isa);
    case 3: return kernelFor<T, 3>(isa);
    case 4: return kernelFor<T, 4>(isa);
    case 5: return kernelFor<T, 5>(isa);
    case 6: return kernelFor<T, 6>(isa);
    case 7: return kernelFor<T, 7>(isa);
    default: return kernelFor<T, 8>(isa);
  }
}

std::vector<DotIsa> probeDotIsas() {
  const CpuFeatures& cpu = cpuFeatures();
  std::vector<DotIsa> isas{DotIsa::Scalar};
  if (!(cpu.avx2 && cpu.fma && cpu.f16c)) return isas;
  isas.push_back(DotIsa::Avx2);
  if (cpu.avxVnni) isas.push_back(DotIsa::AvxVnni);
  if (cpu.avx512f && cpu.avx512vl && cpu.avx512vnni) isas.push_back(DotIsa::Avx512Vnni);
  if (cpu.avx512f && cpu.avx512vl && cpu.avx512vnni && cpu.avx512bw && cpu.avx512vbmi && cpu.gfni) {
    isas.push_back(DotIsa::Avx512Vbmi);
  }
  return isas;
}

}  // namespace

namespace {

void quantizeRowQ8Scalar(const float* x, int64_t n, Q8Block* out) {
  for (int64_t b = 0; b < n / kBlock; ++b) {
    const float* values = x + b * kBlock;
    float largest = 0.0f;
    for (int j = 0; j < kBlock; ++j) largest = std::max(largest, std::fabs(values[j]));
    Q8Block& block = out[b];
    block.d = largest / 127.0f;
    const float inverse = largest > 0.0f ? 127.0f / largest : 0.0f;
    int sum = 0;
    for (int j = 0; j < kBlock; ++j) {
      const int q = static_cast<int>(std::nearbyint(values[j] * inverse));
      block.qs[j] = static_cast<int8_t>(std::clamp(q, -127, 127));
      sum += block.qs[j];
    }
    block.scaledSum = block.d * static_cast<float>(sum);
  }
}

// The same rounding (to nearest even, as the scalar form under the default
// rounding mode), eight values at a time.
__attribute__((target(VELQUARIN_AVX2))) void quantizeRowQ8Avx2(const float* x, int64_t n, Q8Block* out) {
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  for (int64_t b = 0; b < n / kBlock; ++b) {
    const float* values = x + b * kBlock;
    __m256 v[4];
    __m256 largest = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_ps(values + 8 * i);
      largest = _mm256_max_ps(largest, _mm256_andnot_ps(signBit, v[i]));
    }
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    const float top = _mm_cvtss_f32(m);
    Q8Block& block = out[b];
    block.d = top / 127.0f;
    const __m256 inverse = _mm256_set1_ps(top > 0.0f ? 127.0f / top : 0.0f);
    __m256i q[4];
    for (int i = 0; i < 4; ++i) q[i] = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], inverse));
    const __m256i sum32 = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum32), _mm256_extracti128_si256(sum32, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    // The packs interleave the 128-bit lanes; the permute puts the values back in order.
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    const __m256i ordered = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.qs), ordered);
    block.scaledSum = block.d * static_cast<float>(_mm_cvtsi128_si32(s));
  }
}

}  // namespace

void quantizeRowQ8(const float* x, int64_t n, Q8Block* out) {
  if (activeDotIsa() == DotIsa::Scalar) {
    quantizeRowQ8Scalar(x, n, out);
  } else {
    quantizeRowQ8Avx2(x, n, out);
  }
}

const char* dotIsaName(DotIsa isa) {
  switch (isa) {
    case DotIsa::Scalar: return "scalar";
    case DotIsa::Avx2: return "avx2";
    case DotIsa::AvxVnni: return "avx-vnni";
    case DotIsa::Avx512Vnni: return "avx512-vnni";
    case DotIsa::Avx512Vbmi: return "avx512-vbmi";
  }
  return "?";
}

std::vector<DotIsa> availableDotIsas() {
  static const std::vector<DotIsa> isas = probeDotIsas();
  return isas;
}

DotIsa activeDotIsa() {
  static const DotIsa isa = availableDotIsas().back();
  return isa;
}

bool isQuantized(TensorType type) {
  switch (type) {
    case TensorType::Q4_0:
    case TensorType::Q4_1:
    case TensorType::Q5_0:
    case TensorType::Q5_1:
    case TensorType::Q8_0: return true;
    case TensorType::F32:
    case TensorType::F16:
    case TensorType::I8: return false;
  }
  return false;
}

QuantizedRowKernel quantizedRowKernel(DotIsa isa, TensorType type, int nVec) {
  switch (type) {
    case TensorType::Q4_0: return kernelFor<TensorType::Q4_0>(isa, nVec);
    case TensorType::Q4_1: return kernelFor<TensorType::Q4_1>(isa, nVec);
    case TensorType::Q5_0: return kernelFor<TensorType::Q5_0>(isa, nVec);
    case TensorType::Q5_1: return kernelFor<TensorType::Q5_1>(isa, nVec);
    case TensorType::Q8_0: return kernelFor<TensorType::Q8_0>(isa, nVec);
    case TensorType::F32:
    case TensorType::F16:
    case TensorType::I8: break;
  }
  return nullptr;
}

namespace {
template <TensorType T>
QuantizedFourRowKernel fourRowsFor(DotIsa isa) {
  switch (isa) {
    case DotIsa::Avx512Vbmi: return &fourRowsAvx512<T>;
    case DotIsa::Avx512Vnni: return &fourRowsAvx512Vnni<T>;
    case DotIsa::AvxVnni: return &fourRowsAvxVnni<T>;
    case DotIsa::Avx2: return &fourRowsAvx2<T>;
    case DotIsa::Scalar: break;
  }
  return nullptr;
}
}  // namespace

QuantizedFourRowKernel quantizedFourRowKernel(DotIsa isa, TensorType type) {
  switch (type) {
    case TensorType::Q4_0: return fourRowsFor<TensorType::Q4_0>(isa);
    case TensorType::Q4_1: return fourRowsFor<TensorType::Q4_1>(isa);
    case TensorType::Q5_0: return fourRowsFor<TensorType::Q5_0>(isa);
    case TensorType::Q5_1: return fourRowsFor<TensorType::Q5_1>(isa);
    case TensorType::Q8_0: return fourRowsFor<TensorType::Q8_0>(isa);
    case TensorType::F32:
    case TensorType::F16:
    case TensorType::I8: break;
  }
  return nullptr;
}

void quantizedRowDot(DotIsa isa, TensorType type, const uint8_t* row, const Q8Block* x, int64_t blocks, int nVec,
                     float* out) {
  if (const QuantizedRowKernel kernel = quantizedRowKernel(isa, type, nVec)) kernel(row, x, blocks, out);
}

bool pairedRowsHelp(DotIsa isa, TensorType type) {
  return isa != DotIsa::Scalar && (type == TensorType::Q4_0 || type == TensorType::Q5_0);
}

namespace {
template <TensorType T>
PairedKernel pairedKernelFor(DotIsa isa) {
  switch (isa) {
    case DotIsa::Avx2: return &pairedRowsAvx2<T>;
    case DotIsa::AvxVnni: return &pairedRowsAvxVnni<T>;
    case DotIsa::Avx512Vnni:
    case DotIsa::Avx512Vbmi: return &pairedRowsAvx512Vnni<T>;
    case DotIsa::Scalar: break;
  }
  return nullptr;
}
}  // namespace

PairedEightKernel pairedEightKernel(DotIsa isa, TensorType type) {
  if (isa != DotIsa::Avx512Vbmi) return nullptr;
  switch (type) {
    case TensorType::Q4_0: return &pairedEightRowsAvx512<TensorType::Q4_0>;
    case TensorType::Q5_0: return &pairedEightRowsAvx512<TensorType::Q5_0>;
    default: return nullptr;
  }
}

PairedKernel pairedKernel(DotIsa isa, TensorType type) {
  switch (type) {
    case TensorType::Q4_0: return pairedKernelFor<TensorType::Q4_0>(isa);
    case TensorType::Q5_0: return pairedKernelFor<TensorType::Q5_0>(isa);
    default: return nullptr;
  }
}

namespace {
int32_t blockSumScalar(const int8_t* qs) {
  int32_t sum = 0;
  for (int k = 0; k < kBlock; ++k) sum += qs[k];
  return sum;
}

// The same sum: this runs between two stages of a step, while the other
// threads wait.
__attribute__((target(VELQUARIN_AVX2))) int32_t blockSumAvx2(const int8_t* qs) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs));
  const __m256i wide = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), v), _mm256_set1_epi16(1));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}
}  // namespace

void preparePairInputs(TensorType type, const Q8Block* x, int64_t blocks, PairInputs* out) {
  const bool avx2 = activeDotIsa() != DotIsa::Scalar;
  const int offset = type == TensorType::Q5_0 ? kOffset<TensorType::Q5_0> : kOffset<TensorType::Q4_0>;
  for (int64_t j = 0; j < blocks / 2; ++j) {
    int32_t seeds[2];
    for (int h = 0; h < 2; ++h) {
      const int8_t* qs = x[2 * j + h].qs;
      seeds[h] = -offset * (avx2 ? blockSumAvx2(qs) : blockSumScalar(qs));
    }
    for (int lane = 0; lane < 8; ++lane) {
      const int h = lane / 2 % 2;
      out[j].seed[lane] = seeds[h];
      out[j].scale[lane] = x[2 * j + h].d;
    }
  }
}

namespace {

// Where the scale of row i's block (even or odd) of a pair sits among the
// pair's eight halves: the lane of that block's sum.
constexpr size_t scaleAt(int i, int odd) { return 2 * static_cast<size_t>(odd ? kOddLane[i] : kEvenLane[i]); }

// A block in the file's layout from its scale and 32 unsigned codes.
template <TensorType T>
void writeBlock(const uint8_t* scale, const int (&codes)[kBlock], uint8_t* block) {
  std::memcpy(block, scale, 2);
  if constexpr (T == TensorType::Q5_0) {
    uint32_t high = 0;
    for (int j = 0; j < kBlock; ++j) high |= static_cast<uint32_t>(codes[j] >> 4) << j;
    std::memcpy(block + 2, &high, 4);
  }
  uint8_t* nibbles = block + kNibbleOffset<T>;
  for (int j = 0; j < 16; ++j) nibbles[j] = static_cast<uint8_t>((codes[j] & 15) | (codes[j + 16] & 15) << 4);
}

// Pair j of four file rows (`rows`, `rowBytes` apart, already at the pair)
// in the paired layout at `p`, one code at a time.
template <TensorType T>
void pairFourRowsScalar(const uint8_t* rows, size_t rowBytes, uint8_t* p) {
  std::memset(p, 0, kFourPairBytes<T>);
  for (int i = 0; i < 4; ++i) {
    const uint8_t* even = rows + static_cast<size_t>(i) * rowBytes;
    const uint8_t* odd = even + kBlockBytes<T>;
    std::memcpy(p + scaleAt(i, 0), even, 2);
    std::memcpy(p + scaleAt(i, 1), odd, 2);
    for (int q = 0; q < 4; ++q) {
      for (int t = 0; t < 8; ++t) {
        const int j = 8 * q + t;
        const int a = blockCode<T>(even, j) + kOffset<T>;
        const int b = blockCode<T>(odd, j) + kOffset<T>;
        uint8_t& code = p[kFourCodes<T> + 32 * q + 8 * i + t];
        if constexpr (T == TensorType::Q5_0) {
          code = static_cast<uint8_t>(a | (b >> 2) << 5);
          p[kFourLowBits + 8 * i + t] |= static_cast<uint8_t>((b & 3) << (2 * q));
        } else {
          code = static_cast<uint8_t>(a | b << 4);
        }
      }
    }
  }
}

// The same bytes, a block's codes at a time: row i's 32 code bytes of both
// blocks merged, then the four rows' quarters gathered into each register.
template <TensorType T>
__attribute__((target(VELQUARIN_AVX2))) void pairFourRowsAvx2(const uint8_t* rows, size_t rowBytes, uint8_t* p) {
  __m256i merged[4];
  for (int i = 0; i < 4; ++i) {
    const uint8_t* even = rows + static_cast<size_t>(i) * rowBytes;
    const uint8_t* odd = even + kBlockBytes<T>;
    std::memcpy(p + scaleAt(i, 0), even, 2);
    std::memcpy(p + scaleAt(i, 1), odd, 2);
    const __m256i a = blockUnsignedCodes<T>(even);
    const __m256i b = blockUnsignedCodes<T>(odd);
    if constexpr (T == TensorType::Q5_0) {
      merged[i] =
          _mm256_or_si256(a, _mm256_and_si256(_mm256_slli_epi16(b, 3), _mm256_set1_epi8(static_cast<char>(0xE0))));
      // Quarter q's two low bits moved up by 2q, then the quarters' bytes or-ed.
      const __m256i lows = _mm256_sllv_epi64(_mm256_and_si256(b, _mm256_set1_epi8(3)), _mm256_setr_epi64x(0, 2, 4, 6));
      const __m128i halves = _mm_or_si128(_mm256_castsi256_si128(lows), _mm256_extracti128_si256(lows, 1));
      const uint64_t low =
          static_cast<uint64_t>(_mm_cvtsi128_si64(halves)) | static_cast<uint64_t>(_mm_extract_epi64(halves, 1));
      std::memcpy(p + kFourLowBits + 8 * i, &low, 8);
    } else {
      merged[i] = _mm256_or_si256(a, _mm256_slli_epi16(b, 4));
    }
  }
  // A 4 x 4 transpose of quarters: register q takes quarter q of every row.
  const __m256i lo01 = _mm256_unpacklo_epi64(merged[0], merged[1]), hi01 = _mm256_unpackhi_epi64(merged[0], merged[1]);
  const __m256i lo23 = _mm256_unpacklo_epi64(merged[2], merged[3]), hi23 = _mm256_unpackhi_epi64(merged[2], merged[3]);
  const __m256i codes[4] = {_mm256_permute2x128_si256(lo01, lo23, 0x20), _mm256_permute2x128_si256(hi01, hi23, 0x20),
                            _mm256_permute2x128_si256(lo01, lo23, 0x31), _mm256_permute2x128_si256(hi01, hi23, 0x31)};
  for (int q = 0; q < 4; ++q) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + kFourCodes<T> + 32 * q), codes[q]);
}

template <TensorType T>
void pairRowsOf(uint8_t* data, size_t rowBytes, int64_t rows, int64_t blocks) {
  constexpr size_t kBytes = kBlockBytes<T>;
  const bool avx2 = activeDotIsa() != DotIsa::Scalar;
  const int64_t pairs = blocks / 2;
  std::vector<uint8_t> file(4 * rowBytes);
  for (int64_t r = 0; r + 4 <= rows; r += 4) {
    uint8_t* four = data + static_cast<size_t>(r) * rowBytes;
    std::memcpy(file.data(), four, file.size());
    for (int64_t j = 0; j < pairs; ++j) {
      const uint8_t* from = file.data() + static_cast<size_t>(2 * j) * kBytes;
      uint8_t* to = four + static_cast<size_t>(j) * kFourPairBytes<T>;
      if (avx2) {
        pairFourRowsAvx2<T>(from, rowBytes, to);
      } else {
        pairFourRowsScalar<T>(from, rowBytes, to);
      }
    }
    if (blocks % 2 == 1) {
      for (int i = 0; i < 4; ++i) {
        std::memcpy(four + static_cast<size_t>(pairs) * kFourPairBytes<T> + i * kBytes,
                    file.data() + i * rowBytes + static_cast<size_t>(blocks - 1) * kBytes, kBytes);
      }
    }
  }
}

template <TensorType T>
void unpairRowOf(const uint8_t* data, size_t rowBytes, int64_t rows, int64_t r, uint8_t* out) {
  constexpr size_t kBytes = kBlockBytes<T>;
  const int64_t blocks = static_cast<int64_t>(rowBytes / kBytes), pairs = blocks / 2;
  if (r >= rows / 4 * 4) {
    std::memcpy(out, data + static_cast<size_t>(r) * rowBytes, rowBytes);
    return;
  }
  const uint8_t* four = data + static_cast<size_t>(r / 4 * 4) * rowBytes;
  const int i = static_cast<int>(r % 4);
  for (int64_t j = 0; j < pairs; ++j) {
    const uint8_t* p = four + static_cast<size_t>(j) * kFourPairBytes<T>;
    int even[kBlock], odd[kBlock];
    for (int q = 0; q < 4; ++q) {
      for (int t = 0; t < 8; ++t) {
        const int code = p[kFourCodes<T> + 32 * q + 8 * i + t];
        if constexpr (T == TensorType::Q5_0) {
          even[8 * q + t] = code & 31;
          odd[8 * q + t] = (code >> 5) << 2 | ((p[kFourLowBits + 8 * i + t] >> (2 * q)) & 3);
        } else {
          even[8 * q + t] = code & 15;
          odd[8 * q + t] = code >> 4;
        }
      }
    }
    uint8_t* block = out + static_cast<size_t>(2 * j) * kBytes;
    writeBlock<T>(p + scaleAt(i, 0), even, block);
    writeBlock<T>(p + scaleAt(i, 1), odd, block + kBytes);
  }
  if (blocks % 2 == 1) {
    std::memcpy(out + static_cast<size_t>(blocks - 1) * kBytes,
                four + static_cast<size_t>(pairs) * kFourPairBytes<T> + i * kBytes, kBytes);
  }
}

}  // namespace

void pairRows(TensorType type, uint8_t* data, size_t rowBytes, int64_t rows, int64_t blocks) {
  if (type == TensorType::Q5_0) {
    pairRowsOf<TensorType::Q5_0>(data, rowBytes, rows, blocks);
  } else if (type == TensorType::Q4_0) {
    pairRowsOf<TensorType::Q4_0>(data, rowBytes, rows, blocks);
  }
}

void unpairRow(TensorType type, const uint8_t* data, size_t rowBytes, int64_t rows, int64_t r, uint8_t* out) {
  if (type == TensorType::Q5_0) {
    unpairRowOf<TensorType::Q5_0>(data, rowBytes, rows, r, out);
  } else if (type == TensorType::Q4_0) {
    unpairRowOf<TensorType::Q4_0>(data, rowBytes, rows, r, out);
  }
}

}  // namespace velquarin::compute

#pragma GCC diagnostic pop
