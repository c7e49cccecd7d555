#include "ct2/whisper_model.h"

#include "ct2/model_bin.h"
#include "whisper/model_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace velquarin::whisper {
namespace {

using Shape = std::vector<int64_t>;

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

uint16_t loadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

float bf16ToF32(uint16_t value) {
  const uint32_t bits = static_cast<uint32_t>(value) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Turns the file's variables into the network's tensors. The first failure is
// kept in `error` and every later call returns empty values.
class Converter {
 public:
  Converter(const Ct2ModelBin& bin, Ct2WhisperModel& model, std::string& error)
      : bin_(bin), model_(model), error_(error) {}

  bool ok() const { return error_.empty(); }

  const Ct2Variable* get(const std::string& name, const Shape& shape) {
    if (!ok()) return nullptr;
    const Ct2Variable* variable = bin_.find(name);
    if (variable == nullptr) {
      error_ = "variable " + name + " not found";
      return nullptr;
    }
    if (variable->shape != shape) {
      error_ = "variable " + name + " has shape " + shapeText(variable->shape) + ", expected " + shapeText(shape);
      return nullptr;
    }
    return variable;
  }

  // The values as float32; int8 and int16 weights are divided by their scale.
  std::vector<float> floats(const std::string& name, const Shape& shape) {
    const Ct2Variable* variable = get(name, shape);
    if (variable == nullptr) return {};
    return toFloats(*variable);
  }

  // A bias that may be absent (then zeros).
  std::vector<float> bias(const std::string& name, int64_t n) {
    if (ok() && bin_.find(name) == nullptr) return std::vector<float>(static_cast<size_t>(n), 0.0f);
    return floats(name, {n});
  }

  // A weight matrix kept in a type the network's kernels read directly, so it
  // takes about the bytes it takes in the file: float16 and float32 as they
  // are, bfloat16 as float16 while it fits, int8 rows as int8 beside their
  // float32 scales; the rest becomes float32. Rows are [out, in] (a
  // convolution's in x 3).
  compute::WeightMatrix stored(const std::string& name, const Shape& shape) {
    const Ct2Variable* variable = get(name, shape);
    compute::WeightMatrix matrix;
    if (variable == nullptr) return matrix;
    matrix.rows = shape[0];
    matrix.cols = variable->elements() / shape[0];
    bool done = false;
    switch (variable->type) {
      case Ct2DataType::float16: done = asStored(*variable, compute::TensorType::F16, matrix); break;
      case Ct2DataType::float32: done = asStored(*variable, compute::TensorType::F32, matrix); break;
      case Ct2DataType::bfloat16: done = bfloat16AsHalves(*variable, matrix); break;
      case Ct2DataType::int8: done = int8Rows(*variable, matrix); break;
      default: break;
    }
    if (!ok()) return {};
    if (!done) widenedToFloat32(*variable, matrix);
    return ok() ? matrix : compute::WeightMatrix{};
  }

  static compute::WeightMatrix rows(const compute::WeightMatrix& all, int64_t begin, int64_t count) {
    compute::WeightMatrix part = all;
    if (all.data == nullptr) return part;
    part.rows = count;
    part.data = all.data + static_cast<size_t>(begin) * all.rowBytes;
    if (all.scales != nullptr) part.scales = all.scales + begin;
    return part;
  }

  double scalar(const std::string& name, bool& present) {
    const Ct2Variable* variable = bin_.find(name);
    present = variable != nullptr && variable->shape.empty();
    return present ? variable->scalar() : 0.0;
  }

  void fail(const std::string& message) {
    if (ok()) error_ = message;
  }

  // Whether two variables hold the same bytes, wherever they are.
  bool sameBytes(const Ct2Variable& a, const Ct2Variable& b) {
    std::vector<unsigned char> aBytes, bBytes;
    const unsigned char* pa = payload(a, aBytes);
    const unsigned char* pb = payload(b, bBytes);
    return pa != nullptr && pb != nullptr && a.bytes == b.bytes && std::memcmp(pa, pb, a.bytes) == 0;
  }

 private:
  // The variable's bytes: its view when they are in memory, else read from
  // the file into `scratch`. Null once something failed.
  const unsigned char* payload(const Ct2Variable& variable, std::vector<unsigned char>& scratch) {
    if (!ok()) return nullptr;
    if (variable.data != nullptr) return variable.data;
    scratch.resize(variable.bytes);
    return copied(variable, scratch.data()) ? scratch.data() : nullptr;
  }

  // Copies the variable's bytes to dst.
  bool copied(const Ct2Variable& variable, void* dst) {
    std::string reason;
    if (bin_.readPayload(variable, dst, reason)) return true;
    fail("variable " + variable.name + ": " + reason);
    return false;
  }

  // A type the kernels read: from the file straight into the model's memory.
  bool asStored(const Ct2Variable& variable, compute::TensorType type, compute::WeightMatrix& matrix) {
    return copied(variable, allocate(matrix, type));
  }

  // bfloat16 as float16 when every value fits a half (a half holds its 8
  // bits, only values below 2^-14 lose some); false leaves it to float32.
  bool bfloat16AsHalves(const Ct2Variable& variable, compute::WeightMatrix& matrix) {
    std::vector<unsigned char> scratch;
    const unsigned char* data = payload(variable, scratch);
    if (data == nullptr || !bfloat16FitsHalf(data, static_cast<size_t>(variable.elements()))) return false;
    uint8_t* bytes = allocate(matrix, compute::TensorType::F16);
    std::vector<float> row(static_cast<size_t>(matrix.cols));
    for (int64_t r = 0; r < matrix.rows; ++r) {
      const unsigned char* src = data + static_cast<size_t>(r * matrix.cols) * 2;
      for (size_t i = 0; i < row.size(); ++i) row[i] = bf16ToF32(loadU16(src + 2 * i));
      compute::f32ToF16(row.data(), reinterpret_cast<uint16_t*>(bytes + static_cast<size_t>(r) * matrix.rowBytes),
                        row.size());
    }
    return true;
  }

  // int8 rows as they are, their float32 scales beside them: the products
  // divide by them as CTranslate2 does in float32.
  bool int8Rows(const Ct2Variable& variable, compute::WeightMatrix& matrix) {
    const std::vector<float> scales = rowScales(variable);
    if (!ok()) return false;
    if (!copied(variable, allocate(matrix, compute::TensorType::I8))) return false;
    auto* held = reinterpret_cast<float*>(model_.weights.allocate(scales.size() * sizeof(float)));
    std::memcpy(held, scales.data(), scales.size() * sizeof(float));
    matrix.scales = held;
    return true;
  }

  // Any other type as float32 (int8 and int16 divided by their scales).
  void widenedToFloat32(const Ct2Variable& variable, compute::WeightMatrix& matrix) {
    const std::vector<float> values = toFloats(variable);
    if (!ok()) return;
    uint8_t* bytes = allocate(matrix, compute::TensorType::F32);
    std::memcpy(bytes, values.data(), values.size() * 4);
  }

  std::vector<float> toFloats(const Ct2Variable& variable) {
    const size_t n = static_cast<size_t>(variable.elements());
    std::vector<float> out(n);
    std::vector<unsigned char> scratch;
    switch (variable.type) {
      case Ct2DataType::float32:
        if (!copied(variable, out.data())) return {};
        return out;
      case Ct2DataType::float16: {
        std::vector<uint16_t> halves(n);
        if (!copied(variable, halves.data())) return {};
        compute::f16ToF32(halves.data(), out.data(), n);
        return out;
      }
      case Ct2DataType::bfloat16: {
        const unsigned char* p = payload(variable, scratch);
        if (p == nullptr) return {};
        for (size_t i = 0; i < n; ++i) out[i] = bf16ToF32(loadU16(p + 2 * i));
        return out;
      }
      case Ct2DataType::int8:
      case Ct2DataType::int16: dequantize(variable, out); return out;
      case Ct2DataType::int32: break;
    }
    fail("variable " + variable.name + " has type " + ct2DataTypeName(variable.type) + ", which is not a weight type");
    return {};
  }

  // int8: one float32 scale per row; int16: one for the tensor (1000 in files
  // older than the scale). The stored value is w * scale.
  std::vector<float> rowScales(const Ct2Variable& variable) {
    const bool int8 = variable.type == Ct2DataType::int8;
    const Ct2Variable* scale = bin_.find(variable.name + "_scale");
    const int64_t rows = variable.shape.empty() ? 1 : variable.shape[0];
    if (scale == nullptr) {
      if (int8) fail("variable " + variable.name + "_scale not found");
      return int8 ? std::vector<float>{} : std::vector<float>{1000.0f};
    }
    const Shape expected = int8 ? Shape{rows} : Shape{};
    if (scale->shape != expected || scale->type != Ct2DataType::float32) {
      fail("variable " + scale->name + " is not a float32 scale of shape " + shapeText(expected));
      return {};
    }
    std::vector<float> scales(static_cast<size_t>(scale->elements()));
    if (!copied(*scale, scales.data())) return {};
    // A converter writes 127 over the row's largest magnitude (1 for a row
    // of zeros), so every code divided by it is a finite float. A scale
    // that is zero, subnormal, too small for that, infinite or NaN is
    // damage: the row would read as inf or NaN and every phrase as garbage.
    for (size_t row = 0; row < scales.size(); ++row) {
      const float s = scales[row];
      if (!(std::isfinite(s) && s != 0.0f && std::isfinite(128.0f / s))) {
        std::ostringstream text;
        text << s;
        fail("variable " + scale->name + " holds " + text.str() + (int8 ? " for row " + std::to_string(row) : "") +
             ", which is no scale a weight can be divided by");
        return {};
      }
    }
    return scales;
  }

  void dequantize(const Ct2Variable& variable, std::vector<float>& out) {
    const size_t n = out.size();
    const bool int8 = variable.type == Ct2DataType::int8;
    const std::vector<float> scales = rowScales(variable);
    std::vector<unsigned char> scratch;
    const unsigned char* data = payload(variable, scratch);
    if (!ok()) return;
    const int64_t rows = variable.shape.empty() ? 1 : variable.shape[0];
    const size_t rowLength = rows > 0 ? n / static_cast<size_t>(rows) : 0;
    for (size_t i = 0; i < n; ++i) {
      const float s = scales[int8 && rowLength ? i / rowLength : 0];
      float q;
      if (int8) {
        q = static_cast<int8_t>(data[i]);
      } else {
        int16_t v;
        std::memcpy(&v, data + 2 * i, 2);
        q = v;
      }
      out[i] = q / s;
    }
  }

  static bool bfloat16FitsHalf(const unsigned char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const float v = bf16ToF32(loadU16(data + 2 * i));
      if (!std::isfinite(v) || std::fabs(v) > 65504.0f) return false;
    }
    return true;
  }

  // Room for the whole matrix in `type`, owned by the model.
  uint8_t* allocate(compute::WeightMatrix& matrix, compute::TensorType type) {
    matrix.type = type;
    matrix.rowBytes = *compute::rowBytes(type, matrix.cols);
    matrix.data = model_.weights.allocate(matrix.rowBytes * static_cast<size_t>(matrix.rows));
    return const_cast<uint8_t*>(matrix.data);
  }

  const Ct2ModelBin& bin_;
  Ct2WhisperModel& model_;
  std::string& error_;
};

int32_t countLayers(const Ct2ModelBin& bin, const std::string& stack) {
  int32_t n = 0;
  while (n < 1024 && bin.find(stack + "/layer_" + std::to_string(n) + "/self_attention/layer_norm/gamma")) ++n;
  return n;
}

// A count or code, stored as a scalar of any type: a whole number from 0 to
// `limit`, or the folder is refused with its name (a float 1e10 or NaN would
// not convert to an integer at all).
int32_t wholeScalar(Converter& c, const std::string& name, double limit, bool& present) {
  const double value = c.scalar(name, present);
  if (!present) return 0;
  if (!(std::isfinite(value) && value == std::floor(value) && value >= 0.0 && value <= limit)) {
    std::ostringstream text;
    text << value;
    c.fail("variable " + name + " holds " + text.str() + ", which is not a whole number from 0 to " +
           std::to_string(static_cast<int64_t>(limit)));
    return 0;
  }
  return static_cast<int32_t>(value);
}

// The attributes whose absence CTranslate2 would fill with values wrong for
// Whisper are required; any value this network cannot compute is refused.
void readAttributes(Converter& c, const Ct2ModelBin& bin, WhisperModel& network) {
  const uint32_t revision = bin.revision;
  bool present = false;
  network.hparams.nAudioHead = wholeScalar(c, "encoder/num_heads", 1 << 16, present);
  if (!present) c.fail("variable encoder/num_heads not found");
  network.hparams.nTextHead = wholeScalar(c, "decoder/num_heads", 1 << 16, present);
  if (!present) c.fail("variable decoder/num_heads not found");

  const int activation = wholeScalar(c, "decoder/activation", 255, present);
  if (!present) c.fail("variable decoder/activation not found");
  // Revision 3 renumbered the activations: GELU (erf) became 3, 1 the tanh form.
  if (revision >= 3 && activation == 1) {
    network.decoderExactGelu = false;
  } else if ((revision >= 3 && activation == 3) || (revision < 3 && activation == 1)) {
    network.decoderExactGelu = true;
  } else {
    c.fail("decoder/activation " + std::to_string(activation) + " is not a GELU; this is not a Whisper model");
  }
  network.encoderExactGelu = true;

  // An integer flag: 0 is no scaling; a real number: the factor itself.
  const Ct2Variable* scale = bin.find("decoder/scale_embeddings");
  if (scale == nullptr) scale = bin.find("decoder/embeddings/multiply_by_sqrt_depth");
  if (scale == nullptr || !scale->shape.empty()) {
    c.fail("variable decoder/scale_embeddings not found");
  } else {
    const bool real = scale->type == Ct2DataType::float32 || scale->type == Ct2DataType::float16 ||
                      scale->type == Ct2DataType::bfloat16;
    if (scale->scalar() != (real ? 1.0 : 0.0)) c.fail("scaled decoder embeddings are not supported");
  }

  const double preNorm = c.scalar("decoder/pre_norm", present);
  if (present && preNorm == 0.0) c.fail("post-norm decoders are not supported");
  for (const char* name : {"decoder/alibi", "decoder/start_from_zero_embedding"}) {
    if (c.scalar(name, present) != 0.0) c.fail(std::string(name) + " is not supported");
  }
}

// The self-attention of an encoder or a decoder layer, stored alike in both:
// q/k/v fused in one matrix, split here.
template <class Layer>
void readSelfAttention(Converter& c, const std::string& p, int64_t s, Layer& layer) {
  layer.attnLnWeight = c.floats(p + "self_attention/layer_norm/gamma", {s});
  layer.attnLnBias = c.floats(p + "self_attention/layer_norm/beta", {s});
  const compute::WeightMatrix qkv = c.stored(p + "self_attention/linear_0/weight", {3 * s, s});
  const std::vector<float> qkvBias = c.bias(p + "self_attention/linear_0/bias", 3 * s);
  layer.query = Converter::rows(qkv, 0, s);
  layer.key = Converter::rows(qkv, s, s);  // the key bias slot is zero and cancels in the softmax
  layer.value = Converter::rows(qkv, 2 * s, s);
  if (c.ok()) {
    layer.queryBias.assign(qkvBias.begin(), qkvBias.begin() + s);
    layer.valueBias.assign(qkvBias.begin() + 2 * s, qkvBias.end());
  }
  layer.out = c.stored(p + "self_attention/linear_1/weight", {s, s});
  layer.outBias = c.bias(p + "self_attention/linear_1/bias", s);
}

// The MLP of an encoder or a decoder layer.
template <class Layer>
void readMlp(Converter& c, const std::string& p, int64_t s, Layer& layer) {
  layer.mlpLnWeight = c.floats(p + "ffn/layer_norm/gamma", {s});
  layer.mlpLnBias = c.floats(p + "ffn/layer_norm/beta", {s});
  layer.fc1 = c.stored(p + "ffn/linear_0/weight", {4 * s, s});
  layer.fc1Bias = c.bias(p + "ffn/linear_0/bias", 4 * s);
  layer.fc2 = c.stored(p + "ffn/linear_1/weight", {s, 4 * s});
  layer.fc2Bias = c.bias(p + "ffn/linear_1/bias", s);
}

void readEncoder(Converter& c, WhisperModel& m) {
  const WhisperHparams& h = m.hparams;
  const int64_t s = h.nAudioState;
  m.conv1 = c.stored("encoder/conv1/weight", {s, h.nMels, 3});
  m.conv1Bias = c.bias("encoder/conv1/bias", s);
  m.conv2 = c.stored("encoder/conv2/weight", {s, s, 3});
  m.conv2Bias = c.bias("encoder/conv2/bias", s);
  m.encoderPosition = c.floats("encoder/position_encodings/encodings", {h.nAudioCtx, s});
  m.encoder.resize(static_cast<size_t>(h.nAudioLayer));
  for (int32_t i = 0; i < h.nAudioLayer && c.ok(); ++i) {
    const std::string p = "encoder/layer_" + std::to_string(i) + "/";
    EncoderLayer& layer = m.encoder[static_cast<size_t>(i)];
    readSelfAttention(c, p, s, layer);
    readMlp(c, p, s, layer);
  }
  m.encoderLnWeight = c.floats("encoder/layer_norm/gamma", {s});
  m.encoderLnBias = c.floats("encoder/layer_norm/beta", {s});
}

void readDecoder(Converter& c, const Ct2ModelBin& bin, WhisperModel& m) {
  const WhisperHparams& h = m.hparams;
  const int64_t s = h.nTextState;
  m.decoderPosition = c.floats("decoder/position_encodings/encodings", {h.nTextCtx, s});
  m.tokenEmbedding = c.stored("decoder/embeddings/weight", {h.nVocab, s});
  m.decoder.resize(static_cast<size_t>(h.nTextLayer));
  for (int32_t i = 0; i < h.nTextLayer && c.ok(); ++i) {
    const std::string p = "decoder/layer_" + std::to_string(i) + "/";
    DecoderLayer& layer = m.decoder[static_cast<size_t>(i)];
    readSelfAttention(c, p, s, layer);
    layer.crossLnWeight = c.floats(p + "attention/layer_norm/gamma", {s});
    layer.crossLnBias = c.floats(p + "attention/layer_norm/beta", {s});
    layer.crossQuery = c.stored(p + "attention/linear_0/weight", {s, s});
    layer.crossQueryBias = c.bias(p + "attention/linear_0/bias", s);
    const compute::WeightMatrix kv = c.stored(p + "attention/linear_1/weight", {2 * s, s});
    const std::vector<float> kvBias = c.bias(p + "attention/linear_1/bias", 2 * s);
    layer.crossKey = Converter::rows(kv, 0, s);
    layer.crossValue = Converter::rows(kv, s, s);
    if (c.ok()) layer.crossValueBias.assign(kvBias.begin() + s, kvBias.end());
    layer.crossOut = c.stored(p + "attention/linear_2/weight", {s, s});
    layer.crossOutBias = c.bias(p + "attention/linear_2/bias", s);
    readMlp(c, p, s, layer);
  }
  m.decoderLnWeight = c.floats("decoder/layer_norm/gamma", {s});
  m.decoderLnBias = c.floats("decoder/layer_norm/beta", {s});
  if (!c.ok()) return;

  // The network's logits are the tied embedding; an output projection of its
  // own (or with a bias) would be silently ignored, so it is refused.
  const Ct2Variable* embedding = bin.find("decoder/embeddings/weight");
  const Ct2Variable* projection = bin.find("decoder/projection/weight");
  if (projection == nullptr) {
    c.fail("variable decoder/projection/weight not found");
  } else if (projection != embedding && (projection->type != embedding->type || projection->shape != embedding->shape ||
                                         !c.sameBytes(*projection, *embedding))) {
    c.fail("an output projection apart from the token embedding is not supported");
  } else if (bin.find("decoder/projection/bias") != nullptr) {
    c.fail("an output projection with a bias is not supported");
  }
}

std::string weightTypeName(const Ct2ModelBin& bin) {
  const Ct2Variable* weight = bin.find("decoder/embeddings/weight");
  const Ct2Variable* other = bin.find("decoder/layer_norm/gamma");
  if (weight == nullptr || other == nullptr) return "unknown";
  const std::string weights = ct2DataTypeName(weight->type);
  const std::string others = ct2DataTypeName(other->type);
  if (weight->type == Ct2DataType::int8 && other->type != Ct2DataType::float32) return weights + "_" + others;
  return weights;
}

bool loadVocabulary(const std::filesystem::path& directory, Ct2Vocabulary& vocabulary, std::string& error) {
  const std::string failed = "Cannot load the vocabulary from the model directory";
  std::string text, reason;
  try {
    FileRead found = readRegularFile(directory / "vocabulary.json", kMaxModelTextBytes, text, reason);
    if (found == FileRead::read) {
      vocabulary = parseCt2VocabularyJson(text);
      return true;
    }
    if (found == FileRead::missing) {
      found = readRegularFile(directory / "vocabulary.txt", kMaxModelTextBytes, text, reason);
      if (found == FileRead::read) {
        vocabulary = parseCt2VocabularyText(text);
        return true;
      }
    }
    error = found == FileRead::missing ? failed : failed + ": " + reason;
  } catch (const std::exception& e) {
    error = failed + ": " + e.what();
  }
  return false;
}

bool findSpecialIds(Ct2WhisperModel& model, std::string& error) {
  const Ct2Vocabulary& v = model.vocabulary;
  auto id = [&](const char* token) { return v.find(token).value_or(-1); };
  model.sot = id("<|startoftranscript|>");
  model.eot = id("<|endoftext|>");
  model.noTimestamps = id("<|notimestamps|>");
  model.noSpeech = id("<|nospeech|>");
  if (model.noSpeech < 0) model.noSpeech = id("<|nocaptions|>");
  const int32_t nVocab = model.network.hparams.nVocab;
  for (int32_t special : {model.sot, model.eot, model.noTimestamps}) {
    if (special < 0 || special >= nVocab) {
      error = "the vocabulary lacks <|startoftranscript|>, <|endoftext|> or <|notimestamps|> within the model's " +
              std::to_string(nVocab) + " tokens";
      return false;
    }
  }
  // Every id the decoder indexes its logits with must be one of its tokens.
  if (model.noSpeech >= nVocab) {
    error = "the vocabulary's no-speech token " + std::to_string(model.noSpeech) + " is outside the model's " +
            std::to_string(nVocab) + " tokens";
    return false;
  }
  const Ct2WhisperConfig& c = model.config;
  for (const auto& [key, ids] :
       {std::pair{"suppress_ids", &c.suppressIds}, std::pair{"suppress_ids_begin", &c.suppressIdsBegin},
        std::pair{"lang_ids", &c.langIds}}) {
    for (int32_t id : *ids) {
      if (id >= nVocab) {
        error = std::string("config.json: ") + key + " holds " + std::to_string(id) + ", outside the model's " +
                std::to_string(nVocab) + " tokens";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

uint8_t* WeightArena::allocate(size_t bytes) {
  // Slabs that large pages can back once they are written: a decoder step
  // streams every weight, and large pages spare it most TLB misses. A slab is
  // advised when the next one starts (all its blocks are written by then) or
  // when the arena is filled, never while its pages are still untouched.
  constexpr size_t kAlign = 64, kSlab = size_t{32} << 20;
  const size_t rounded = (std::max<size_t>(bytes, 1) + kAlign - 1) / kAlign * kAlign;
  if (rounded > slabLeft_) {
    filled();
    size_t size = std::max(rounded, kSlab);
    auto* slab = allocateForLargePages(size);
    if (slab == nullptr) throw std::bad_alloc();
    blocks_.emplace_back(slab);
    slabNext_ = slab;
    slabLeft_ = slabSize_ = size;
  }
  uint8_t* block = slabNext_;
  slabNext_ += rounded;
  slabLeft_ -= rounded;
  bytes_ += bytes;
  // Only the block's own pages: a slab's unused end stays untouched.
  populatePages(block, bytes);
  return block;
}

void WeightArena::filled() {
  if (!blocks_.empty()) adviseLargePages(blocks_.back().get(), slabSize_);
}

void WeightArena::Free::operator()(uint8_t* p) const { std::free(p); }

Ct2WhisperConfig parseCt2WhisperConfig(std::string_view json) {
  const nlohmann::json root = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) throw std::runtime_error("config.json is not a JSON object");
  auto ids = [&](const char* key) {
    std::vector<int32_t> out;
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) return out;
    if (!it->is_array()) throw std::runtime_error(std::string("config.json: ") + key + " is not a list of ids");
    for (const auto& value : *it) {
      if (!value.is_number_integer())
        throw std::runtime_error(std::string("config.json: ") + key + " is not a list of ids");
      // Read wide: an id past 32 bits is refused, never wrapped onto another.
      const bool fits = value.is_number_unsigned() ? value.get<uint64_t>() <= INT32_MAX
                                                   : value.get<int64_t>() >= 0 && value.get<int64_t>() <= INT32_MAX;
      if (!fits) {
        throw std::runtime_error(std::string("config.json: ") + key + " holds " + value.dump() +
                                 ", which is not a token id");
      }
      out.push_back(static_cast<int32_t>(value.get<int64_t>()));
    }
    return out;
  };
  Ct2WhisperConfig config;
  config.suppressIds = ids("suppress_ids");
  config.suppressIdsBegin = ids("suppress_ids_begin");
  config.langIds = ids("lang_ids");
  return config;
}

std::optional<int32_t> Ct2Vocabulary::find(std::string_view token) const {
  auto it = ids.find(std::string(token));
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

Ct2Vocabulary Ct2Vocabulary::fromTokens(std::vector<std::string> tokens) {
  Ct2Vocabulary vocabulary;
  vocabulary.tokens = std::move(tokens);
  for (size_t i = 0; i < vocabulary.tokens.size(); ++i) {
    vocabulary.ids.emplace(vocabulary.tokens[i], static_cast<int32_t>(i));
  }
  return vocabulary;
}

Ct2Vocabulary parseCt2VocabularyJson(std::string_view json) {
  const nlohmann::json root = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (root.is_discarded() || !root.is_array()) throw std::runtime_error("vocabulary.json is not a JSON array");
  std::vector<std::string> tokens;
  tokens.reserve(root.size());
  for (const auto& token : root) {
    if (!token.is_string()) throw std::runtime_error("vocabulary.json holds an entry that is not a string");
    tokens.push_back(token.get<std::string>());
  }
  return Ct2Vocabulary::fromTokens(std::move(tokens));
}

Ct2Vocabulary parseCt2VocabularyText(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  bool lastEnded = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
      lastEnded = false;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A last line without its line feed may lack its CR too (a file saved
  // without a final newline).
  bool allCr = !lines.empty();
  for (size_t i = 0; i + (lastEnded ? 0 : 1) < lines.size(); ++i) {
    allCr = allCr && !lines[i].empty() && lines[i].back() == '\r';
  }
  if (allCr) {
    for (std::string& line : lines) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
  }
  return Ct2Vocabulary::fromTokens(std::move(lines));
}

std::unique_ptr<Ct2WhisperModel> loadCt2WhisperModel(const std::filesystem::path& directory, std::string& error) {
  auto model = std::make_unique<Ct2WhisperModel>();
  // Read record by record, each weight straight into the model's memory:
  // the file is never held whole beside its converted copy.
  std::shared_ptr<Ct2PayloadFile> file = Ct2PayloadFile::open(directory / "model.bin", error);
  if (!file) {
    error = "Unable to open file 'model.bin' in model '" + directory.string() + "': " + error;
    return nullptr;
  }
  Ct2ModelBin bin;
  if (!parseCt2ModelBin(std::move(file), bin, error)) return nullptr;

  std::string configText;
  switch (readRegularFile(directory / "config.json", kMaxModelTextBytes, configText, error)) {
    case FileRead::read: break;
    case FileRead::missing:
      error = "config.json not found in the model directory '" + directory.string() + "'";
      return nullptr;
    case FileRead::refused: return nullptr;
  }
  try {
    model->config = parseCt2WhisperConfig(configText);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }

  WhisperModel& network = model->network;
  WhisperHparams& h = network.hparams;
  const Ct2Variable* conv1 = bin.find("encoder/conv1/weight");
  const Ct2Variable* embedding = bin.find("decoder/embeddings/weight");
  const Ct2Variable* audioPosition = bin.find("encoder/position_encodings/encodings");
  const Ct2Variable* textPosition = bin.find("decoder/position_encodings/encodings");
  if (!conv1 || conv1->shape.size() != 3 || !embedding || embedding->shape.size() != 2 || !audioPosition ||
      audioPosition->shape.size() != 2 || !textPosition || textPosition->shape.size() != 2) {
    error = "model.bin lacks the convolution, embedding or position tensors of a Whisper model";
    return nullptr;
  }
  h.nAudioState = h.nTextState = static_cast<int32_t>(conv1->shape[0]);
  h.nMels = static_cast<int32_t>(conv1->shape[1]);
  h.nVocab = static_cast<int32_t>(embedding->shape[0]);
  h.nAudioCtx = static_cast<int32_t>(audioPosition->shape[0]);
  h.nTextCtx = static_cast<int32_t>(textPosition->shape[0]);
  h.nAudioLayer = countLayers(bin, "encoder");
  h.nTextLayer = countLayers(bin, "decoder");
  h.ftype = embedding->type == Ct2DataType::float16 ? 1 : 0;

  Converter convert(bin, *model, error);
  readAttributes(convert, bin, network);
  if (!convert.ok()) return nullptr;
  auto divides = [](int32_t heads, int32_t width) { return heads > 0 && heads <= width && width % heads == 0; };
  if (h.nAudioState <= 0 || h.nMels <= 0 || h.nVocab <= 0 || h.nAudioCtx <= 0 || h.nTextCtx <= 0 ||
      h.nAudioLayer == 0 || h.nTextLayer == 0 || !divides(h.nAudioHead, h.nAudioState) ||
      !divides(h.nTextHead, h.nTextState)) {
    error = "model.bin's dimensions, layer or head counts are not those of a Whisper model";
    return nullptr;
  }
  readEncoder(convert, network);
  readDecoder(convert, bin, network);
  model->weights.filled();
  if (!convert.ok()) return nullptr;
  network.hasWeights = true;
  model->weightType = weightTypeName(bin);

  if (!loadVocabulary(directory, model->vocabulary, error)) return nullptr;
  if (!findSpecialIds(*model, error)) return nullptr;
  return model;  // the file closes here: every weight was copied
}

}  // namespace velquarin::whisper
