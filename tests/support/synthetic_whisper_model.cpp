/*
 * Builds ggml Whisper model files from a tensorless header file. readHeader splits that file into
 * hyperparameters, mel filters and raw vocabulary records, and syntheticWhisperHparams overrides
 * the dimensions. tensorSpecs lists every tensor with its shape, ggml type and kind, randomValues
 * fills it from one seeded generator, and encodeGgmlValues packs it into f32, f16 or a 32-value
 * block format. writeSyntheticWhisperModel runs these steps in file order and hands each tensor's
 * f32 values to the options' adjust hook before encoding. scriptedWhisperOptions builds such a
 * hook, which turns the decoder into a fixed chain from each token of a text to the next.
 */
#include "support/synthetic_whisper_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace velquarin::test {
namespace {

// Must be the header file's first int32, and it is written first into every generated file.
constexpr uint32_t kMagic = 0x67676d6c;

// Pieces of the header file in the order they appear. vocabulary keeps the raw count and the
// length-prefixed records, so they can be written back byte for byte.
struct HeaderFile {
  std::vector<int32_t> hparams;  // 11 values
  int32_t nMel = 0;
  int32_t nFft = 0;
  std::vector<float> filters;
  std::vector<char> vocabulary;  // count + records, copied as they stand
};

// Reads a native-order int32 at `at` and advances it by 4. Every read is bounds-checked, so a
// short file throws rather than reading past the buffer.
int32_t readInt(const std::vector<char>& bytes, size_t& at) {
  if (at + 4 > bytes.size()) throw std::runtime_error("synthetic model: header file is truncated");
  int32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  at += 4;
  return value;
}

// Reads the whole file, then walks the magic, 11 hparams, nMel, nFft, nMel*nFft float32 filters
// and the vocabulary. Each vocabulary record is a length followed by that many bytes; here the
// records are only skipped, so that their extent can be copied. Bytes after the last record are
// never read.
HeaderFile readHeader(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("synthetic model: cannot open " + path.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  if (static_cast<uint32_t>(readInt(bytes, at)) != kMagic) {
    throw std::runtime_error("synthetic model: not a ggml model file: " + path.string());
  }
  HeaderFile header;
  for (int i = 0; i < 11; ++i) header.hparams.push_back(readInt(bytes, at));
  header.nMel = readInt(bytes, at);
  header.nFft = readInt(bytes, at);
  const size_t nFilters = static_cast<size_t>(header.nMel) * header.nFft;
  if (at + 4 * nFilters > bytes.size()) throw std::runtime_error("synthetic model: header file is truncated");
  header.filters.resize(nFilters);
  std::memcpy(header.filters.data(), bytes.data() + at, 4 * nFilters);
  at += 4 * nFilters;
  // vocabStart points at the count, so the copied block includes it; readWhisperVocabulary relies
  // on this.
  const size_t vocabStart = at;
  const int32_t count = readInt(bytes, at);
  for (int32_t i = 0; i < count; ++i) {
    const auto length = static_cast<uint32_t>(readInt(bytes, at));
    if (at + length > bytes.size()) throw std::runtime_error("synthetic model: header file is truncated");
    at += length;
  }
  header.vocabulary.assign(bytes.begin() + static_cast<std::ptrdiff_t>(vocabStart),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return header;
}

// Converts float32 to IEEE half, rounding to nearest even. For example, 1.0f has biased exponent
// 127, which is rebiased to 15 and gives 0x3c00. NaN stays NaN with a quiet bit set, exponents
// past the half range become infinity, and values too small even for a half subnormal become
// signed zero.
uint16_t toHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = bits & 0x7fffffu;
  if (((bits >> 23) & 0xff) == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u : 0u));
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  // Half subnormal: the implicit leading bit is restored and shifted right by 14 - exponent, so
  // exponent 0 shifts by 14 and exponent -10 by 24. The bits dropped by the shift decide the
  // rounding.
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000u;
    const int shift = 14 - exponent;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Keeps the top 10 mantissa bits. The 13 dropped bits round up when above 0x1000, and on an
  // exact tie only when the result is odd.
  uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent, as it should
  return static_cast<uint16_t>(sign | half);
}

// Half subnormals are normalised by shifting the mantissa left until its implicit bit 0x400
// appears, lowering the float exponent once per shift.
float fromHalf(uint16_t half) {
  const uint32_t sign = (half & 0x8000u) << 16;
  uint32_t exponent = (half >> 10) & 0x1fu;
  uint32_t mantissa = half & 0x3ffu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else if (exponent == 31) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Appends the half low byte first, whatever the host byte order.
void putHalf(std::vector<uint8_t>& out, float value) {
  const uint16_t half = toHalf(value);
  out.push_back(static_cast<uint8_t>(half & 0xff));
  out.push_back(static_cast<uint8_t>(half >> 8));
}

// Quantises one block of 32 values with 4 or 5 bit codes, symmetric (offset
// codes around the middle) or with a minimum.
void putLowBitBlock(std::vector<uint8_t>& out, const float* x, int bits, bool withMin) {
  // Each block holds the scale (plus the minimum when withMin) as halves, then for 5 bits a 32-bit
  // word of high bits, then 16 bytes of low nibbles. That makes q4_0 18 bytes, q4_1 20, q5_0 22
  // and q5_1 24.
  const int levels = (1 << bits) - 1;
  int codes[32];
  if (withMin) {
    const float lo = *std::min_element(x, x + 32);
    const float hi = *std::max_element(x, x + 32);
    const float d = (hi - lo) / static_cast<float>(levels);
    // Codes are computed against the half-rounded scale and minimum, the values a reader recovers,
    // rather than the exact floats. A constant block gives d 0 and all codes 0.
    const float dh = fromHalf(toHalf(d));
    const float mh = fromHalf(toHalf(lo));
    for (int j = 0; j < 32; ++j) {
      codes[j] = dh == 0.0f ? 0 : std::clamp(static_cast<int>(std::lround((x[j] - mh) / dh)), 0, levels);
    }
    putHalf(out, d);
    putHalf(out, lo);
  } else {
    // The value of largest magnitude keeps its sign and maps to code 0 through a negative scale.
    // For 4 bits, middle is 8, so extreme 2.0 gives d = -0.25: 2.0 becomes code 0, and -2.0 would
    // be 16, clamped to 15.
    float extreme = 0.0f;
    for (int j = 0; j < 32; ++j) {
      if (std::fabs(x[j]) > std::fabs(extreme)) extreme = x[j];
    }
    const int middle = 1 << (bits - 1);
    const float d = extreme / static_cast<float>(-middle);
    const float dh = fromHalf(toHalf(d));
    for (int j = 0; j < 32; ++j) {
      // An all-zero block stores scale 0 and puts every code at middle, which decodes to 0.
      codes[j] = dh == 0.0f ? middle : std::clamp(static_cast<int>(std::lround(x[j] / dh)) + middle, 0, levels);
    }
    putHalf(out, d);
  }
  if (bits == 5) {
    uint32_t high = 0;
    // Bit 4 of code j goes to bit j of the word, which is written low byte first.
    for (int j = 0; j < 32; ++j) high |= static_cast<uint32_t>((codes[j] >> 4) & 1) << j;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(high >> (8 * k)));
  }
  for (int j = 0; j < 16; ++j) {
    // Byte j carries code j in its low nibble and code j+16 in its high nibble.
    out.push_back(static_cast<uint8_t>((codes[j] & 0xf) | ((codes[j + 16] & 0xf) << 4)));
  }
}

// One tensor to write. ne lists the dimensions innermost first, type is the ggml type, kind
// selects the random distribution, and fanIn scales the convolution weights.
struct TensorSpec {
  std::string name;
  std::vector<int32_t> ne;
  int32_t type;
  enum Kind { Projection, Bias, Norm, Conv, AudioPosition, TextPosition, Embedding } kind;
  int32_t fanIn = 1;
};

// Maps the file's ftype to the ggml type of its matrices. The numbering differs for the 5- and
// 8-bit types, so ftype 7 gives type 8 and ftype 8 gives type 6.
int32_t weightType(int32_t ftype) {
  switch (ftype) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 7: return 8;
    case 8: return 6;
    case 9: return 7;
    default: throw std::runtime_error("synthetic model: unsupported ftype " + std::to_string(ftype));
  }
}

// Lists the tensors in the order they are written and drawn from the generator, so reordering or
// adding one changes every later tensor for the same seed. Norms, biases and positional embeddings
// are always f32; convolutions are f32 only for ftype 0 and f16 otherwise.
std::vector<TensorSpec> tensorSpecs(const std::vector<int32_t>& hp) {
  const int32_t nVocab = hp[0], nAudioCtx = hp[1], s = hp[2], nAudioLayer = hp[4], nTextCtx = hp[5];
  const int32_t nTextLayer = hp[8], nMels = hp[9];
  // hp[10] holds 2000 + ftype for ftype 2 and up, and % 1000 recovers the plain ftype.
  const int32_t wtype = weightType(hp[10] % 1000);
  const int32_t convType = hp[10] % 1000 == 0 ? 0 : 1;
  std::vector<TensorSpec> specs;
  auto add = [&](std::string name, std::vector<int32_t> ne, int32_t type, TensorSpec::Kind kind, int32_t fanIn = 1) {
    specs.push_back({std::move(name), std::move(ne), type, kind, fanIn});
  };
  auto norm = [&](const std::string& prefix) {
    add(prefix + ".weight", {s}, 0, TensorSpec::Norm);
    add(prefix + ".bias", {s}, 0, TensorSpec::Bias);
  };
  // ne is {in, out}, so values are stored with the input index fastest, and fanIn records in.
  auto linear = [&](const std::string& prefix, int32_t in, int32_t out, bool bias) {
    add(prefix + ".weight", {in, out}, wtype, TensorSpec::Projection, in);
    if (bias) add(prefix + ".bias", {out}, 0, TensorSpec::Bias);
  };
  auto attention = [&](const std::string& prefix) {
    linear(prefix + ".query", s, s, true);
    linear(prefix + ".key", s, s, false);
    linear(prefix + ".value", s, s, true);
    linear(prefix + ".out", s, s, true);
  };
  auto mlp = [&](const std::string& prefix) {
    norm(prefix + "_ln");
    linear(prefix + ".0", s, 4 * s, true);
    linear(prefix + ".2", 4 * s, s, true);
  };
  add("encoder.positional_embedding", {s, nAudioCtx}, 0, TensorSpec::AudioPosition);
  add("encoder.conv1.weight", {3, nMels, s}, convType, TensorSpec::Conv, 3 * nMels);
  add("encoder.conv1.bias", {1, s}, 0, TensorSpec::Bias);
  add("encoder.conv2.weight", {3, s, s}, convType, TensorSpec::Conv, 3 * s);
  add("encoder.conv2.bias", {1, s}, 0, TensorSpec::Bias);
  for (int32_t layer = 0; layer < nAudioLayer; ++layer) {
    const std::string prefix = "encoder.blocks." + std::to_string(layer);
    norm(prefix + ".attn_ln");
    attention(prefix + ".attn");
    mlp(prefix + ".mlp");
  }
  norm("encoder.ln_post");
  add("decoder.positional_embedding", {s, nTextCtx}, 0, TensorSpec::TextPosition);
  add("decoder.token_embedding.weight", {s, nVocab}, wtype, TensorSpec::Embedding, s);
  for (int32_t layer = 0; layer < nTextLayer; ++layer) {
    const std::string prefix = "decoder.blocks." + std::to_string(layer);
    norm(prefix + ".attn_ln");
    attention(prefix + ".attn");
    norm(prefix + ".cross_attn_ln");
    attention(prefix + ".cross_attn");
    mlp(prefix + ".mlp");
  }
  norm("decoder.ln");
  return specs;
}

// Draws count values in order from the one shared generator. Projections and biases have standard
// deviation 0.02, norm gains lie in [0.9, 1.1], and convolutions are divided by sqrt(fanIn), e.g.
// sqrt(240) for conv1 with 80 mels. Embeddings use 3/sqrt(ne[0]), which is 0.375 for a 64-wide
// state.
std::vector<float> randomValues(const TensorSpec& spec, size_t count, std::mt19937& random) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count);
  const int32_t s = spec.ne[0];
  for (auto& v : values) {
    switch (spec.kind) {
      case TensorSpec::Projection: v = 0.02f * normal(random); break;
      case TensorSpec::Bias: v = 0.02f * normal(random); break;
      case TensorSpec::Norm: v = 1.0f + 0.1f * uniform(random); break;
      case TensorSpec::Conv: v = normal(random) / std::sqrt(static_cast<float>(spec.fanIn)); break;
      case TensorSpec::AudioPosition: v = 0.5f * normal(random); break;
      case TensorSpec::TextPosition: v = normal(random); break;
      case TensorSpec::Embedding: v = 3.0f / std::sqrt(static_cast<float>(s)) * normal(random); break;
    }
  }
  return values;
}

// Writes in native byte order, matching readInt.
void putInt(std::ofstream& out, int32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); }

}  // namespace

// Types 0 and 1 are written value by value. The block types need a multiple of 32 values and emit
// one block per 32, in order.
std::vector<uint8_t> encodeGgmlValues(int32_t ggmlType, const std::vector<float>& values) {
  std::vector<uint8_t> out;
  if (ggmlType == 0) {
    out.resize(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  }
  if (ggmlType == 1) {
    out.reserve(values.size() * 2);
    for (float v : values) putHalf(out, v);
    return out;
  }
  if (values.size() % 32 != 0) throw std::runtime_error("synthetic model: block type needs a multiple of 32 values");
  for (size_t at = 0; at < values.size(); at += 32) {
    const float* x = values.data() + at;
    switch (ggmlType) {
      case 2: putLowBitBlock(out, x, 4, false); break;
      case 3: putLowBitBlock(out, x, 4, true); break;
      case 6: putLowBitBlock(out, x, 5, false); break;
      case 7: putLowBitBlock(out, x, 5, true); break;
      case 8: {
        float amax = 0.0f;
        // q8_0: the largest magnitude maps to ±127 with a half scale, so each block is 2 + 32 = 34
        // bytes.
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
        const float d = amax / 127.0f;
        const float dh = fromHalf(toHalf(d));
        putHalf(out, d);
        for (int j = 0; j < 32; ++j) {
          const int q = dh == 0.0f ? 0 : std::clamp(static_cast<int>(std::lround(x[j] / dh)), -127, 127);
          out.push_back(static_cast<uint8_t>(static_cast<int8_t>(q)));
        }
        break;
      }
      default: throw std::runtime_error("synthetic model: unsupported ggml type " + std::to_string(ggmlType));
    }
  }
  return out;
}

// Reparses the vocabulary block that readHeader copied, where each record length was already
// checked against the file. Each token is taken as exactly its stated number of bytes.
std::vector<std::string> readWhisperVocabulary(const std::filesystem::path& headerPath) {
  const HeaderFile header = readHeader(headerPath);
  const std::vector<char>& bytes = header.vocabulary;
  size_t at = 0;
  const int32_t count = readInt(bytes, at);
  std::vector<std::string> tokens;
  for (int32_t i = 0; i < count; ++i) {
    const auto length = static_cast<uint32_t>(readInt(bytes, at));
    tokens.emplace_back(bytes.data() + at, length);
    at += length;
  }
  return tokens;
}

SyntheticWhisperOptions scriptedWhisperOptions(const std::filesystem::path& header, const std::string& text) {
  const std::vector<std::string> vocabulary = readWhisperVocabulary(header);
  constexpr int32_t kMultilingualVocab = 51865;
  if (readHeader(header).hparams[0] != kMultilingualVocab) {
    throw std::runtime_error("scripted model: needs a multilingual header");
  }
  // Special tokens of a multilingual vocabulary.
  constexpr int32_t eot = 50257, transcribe = 50359, timestampBegin = 50364;
  // Text tokens are searched only below eot, so special and timestamp ids never match text.
  const int32_t textVocab = std::min<int32_t>(eot, static_cast<int32_t>(vocabulary.size()));

  std::vector<int32_t> chain = {transcribe, timestampBegin};
  for (size_t at = 0; at < text.size();) {
    int32_t best = -1;
    size_t bestLength = 0;
    // Finds the longest match at the current byte. Only a strictly longer token replaces the best,
    // so among equal lengths the lowest id wins.
    for (int32_t id = 0; id < textVocab; ++id) {
      const std::string& token = vocabulary[static_cast<size_t>(id)];
      if (token.size() > bestLength && text.compare(at, token.size(), token) == 0) {
        best = id;
        bestLength = token.size();
      }
    }
    if (best < 0) throw std::runtime_error("scripted model: no token for the text at byte " + std::to_string(at));
    // Each token owns one embedding dimension and one link to its successor, so a repeated token
    // could not lead to two different next tokens.
    if (std::find(chain.begin(), chain.end(), best) != chain.end()) {
      throw std::runtime_error("scripted model: token \"" + vocabulary[static_cast<size_t>(best)] + "\" comes twice");
    }
    chain.push_back(best);
    at += bestLength;
  }
  chain.push_back(timestampBegin + 50);  // <|1.00|>
  chain.push_back(eot);

  constexpr int32_t s = 64;
  // Each chain entry needs its own dimension of the 64-wide state, so the chain can hold at most
  // 64 tokens, counting the two leading ones, the closing timestamp and eot.
  if (static_cast<int32_t>(chain.size()) > s) throw std::runtime_error("scripted model: text too long");
  SyntheticWhisperOptions options;
  options.header = header;
  options.ftype = 0;
  options.nState = s;
  options.nHead = 4;
  options.nAudioLayer = 1;
  options.nTextLayer = 1;
  options.nTextCtx = 128;
  // Token chain[i] is the unit vector of dimension i, scaled; every other
  // token embeds as zero and so never wins. After a layer norm such a vector
  // reads sqrt(63) in its dimension and -1/sqrt(63) elsewhere; the block's
  // MLP moves it to the next token's dimension and cancels the residual.
  constexpr float scale = 6.0f;
  const float normed = std::sqrt(static_cast<float>(s - 1));
  // An active hidden unit's input is sqrt(63) - 3 ≈ 4.94. The other dimensions give -1/sqrt(63) -
  // 3 ≈ -3.13, where GELU is only about -0.003.
  const float threshold = 3.0f;
  const float hidden = normed - threshold;  // GELU is near the identity there
  // links counts the successor steps; the last entry, eot, gets none.
  const int32_t links = static_cast<int32_t>(chain.size()) - 1;
  options.adjust = [chain, links, scale, hidden, threshold](const std::string& name, std::vector<float>& values) {
    auto zero = [&] { std::fill(values.begin(), values.end(), 0.0f); };
    auto ends = [&](const char* suffix) {
      const std::string tail(suffix);
      return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (name == "decoder.token_embedding.weight") {
      zero();
      // Row chain[i] (ne {s, nVocab}, one row per token) gets 6 in dimension i. The final logits
      // are row · ln output, so chain[i+1] scores 6·sqrt(63) ≈ 47.6, other chain tokens about
      // -0.76, and every other token 0.
      for (size_t i = 0; i < chain.size(); ++i) values[static_cast<size_t>(chain[i]) * s + i] = scale;
    } else if (name == "decoder.positional_embedding") {
      zero();
    } else if (name.rfind("decoder.", 0) == 0 && (ends("attn.out.weight") || ends("attn.out.bias"))) {
      zero();  // self and cross attention add nothing
    } else if (name.rfind("decoder.", 0) == 0 && (ends("_ln.weight") || name == "decoder.ln.weight")) {
      std::fill(values.begin(), values.end(), 1.0f);
    } else if (name.rfind("decoder.", 0) == 0 && (ends("_ln.bias") || name == "decoder.ln.bias")) {
      zero();
    } else if (name == "decoder.blocks.0.mlp.0.weight") {  // {in s, out 4s}
      zero();
      // Hidden unit i reads input dimension i only; the index is out * s + in.
      for (int32_t i = 0; i < links; ++i) values[static_cast<size_t>(i) * s + static_cast<size_t>(i)] = 1.0f;
    } else if (name == "decoder.blocks.0.mlp.0.bias") {
      // Unused units sit at -10, where GELU is about 0.
      std::fill(values.begin(), values.end(), -10.0f);
      for (int32_t i = 0; i < links; ++i) values[static_cast<size_t>(i)] = -threshold;
    } else if (name == "decoder.blocks.0.mlp.2.weight") {  // {in 4s, out s}
      zero();
      for (int32_t i = 0; i < links; ++i) {
        // Hidden unit i (about 4.94) times -6/4.94 removes the residual 6 in dimension i, and
        // times 2 adds about 9.87 to dimension i+1, which the final layer norm turns into sqrt(63)
        // there. For example, a three-token text gives 7 chain entries and 6 links.
        values[static_cast<size_t>(i) * 4 * s + static_cast<size_t>(i)] = -scale / hidden;
        values[static_cast<size_t>(i + 1) * 4 * s + static_cast<size_t>(i)] = 2.0f;
      }
    } else if (name == "decoder.blocks.0.mlp.2.bias") {
      zero();
    }
  };
  return options;
}

// Starts from the header's hparams and overrides only the options that are positive. nState and
// nHead each set both the audio and the text field.
std::vector<int32_t> syntheticWhisperHparams(const SyntheticWhisperOptions& options) {
  std::vector<int32_t> hp = readHeader(options.header).hparams;
  auto set = [](int32_t& field, int32_t value) {
    if (value > 0) field = value;
  };
  set(hp[0], options.nVocab);
  set(hp[1], options.nAudioCtx);
  set(hp[2], options.nState);
  set(hp[6], options.nState);
  set(hp[3], options.nHead);
  set(hp[7], options.nHead);
  set(hp[4], options.nAudioLayer);
  set(hp[8], options.nTextLayer);
  set(hp[5], options.nTextCtx);
  set(hp[9], options.nMels);
  // ftype 2 and up is stored as 2000 + ftype, so 7 becomes 2007; tensorSpecs strips this with %
  // 1000.
  hp[10] = options.ftype >= 2 ? 2000 + options.ftype : options.ftype;
  return hp;
}

// Writes the header, the stretched filters and the copied vocabulary, then each tensor as n_dims,
// name length, type, dims, name and encoded data. Stream errors are checked only once at the end,
// so a failed write throws only after every tensor was attempted.
void writeSyntheticWhisperModel(const std::filesystem::path& path, const SyntheticWhisperOptions& options) {
  const HeaderFile header = readHeader(options.header);
  const std::vector<int32_t> hp = syntheticWhisperHparams(options);
  const int32_t nMels = hp[9];
  std::vector<float> filters(static_cast<size_t>(nMels) * header.nFft);
  for (int32_t j = 0; j < nMels; ++j) {
    // Each new mel row copies header row j * nMel / nMels, rounded down. With 80 header rows and
    // 128 requested, row 127 copies row 79 and row 1 copies row 0.
    const int32_t source = static_cast<int32_t>(static_cast<int64_t>(j) * header.nMel / nMels);
    std::copy_n(header.filters.begin() + static_cast<std::ptrdiff_t>(source) * header.nFft, header.nFft,
                filters.begin() + static_cast<std::ptrdiff_t>(j) * header.nFft);
  }

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("synthetic model: cannot write " + path.string());
  putInt(out, static_cast<int32_t>(kMagic));
  for (int32_t value : hp) putInt(out, value);
  putInt(out, nMels);
  putInt(out, header.nFft);
  out.write(reinterpret_cast<const char*>(filters.data()), static_cast<std::streamsize>(filters.size() * 4));
  out.write(header.vocabulary.data(), static_cast<std::streamsize>(header.vocabulary.size()));

  std::mt19937 random(options.seed);
  for (const TensorSpec& spec : tensorSpecs(hp)) {
    size_t count = 1;
    for (int32_t n : spec.ne) count *= static_cast<size_t>(n);
    std::vector<float> values = randomValues(spec, count, random);
    // adjust sees the f32 values before encoding, so crafted weights are still rounded to the
    // tensor's type.
    if (options.adjust) options.adjust(spec.name, values);
    const std::vector<uint8_t> data = encodeGgmlValues(spec.type, values);
    putInt(out, static_cast<int32_t>(spec.ne.size()));
    putInt(out, static_cast<int32_t>(spec.name.size()));
    putInt(out, spec.type);
    for (int32_t n : spec.ne) putInt(out, n);
    out.write(spec.name.data(), static_cast<std::streamsize>(spec.name.size()));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  if (!out) throw std::runtime_error("synthetic model: write failed: " + path.string());
}

}  // namespace velquarin::test
