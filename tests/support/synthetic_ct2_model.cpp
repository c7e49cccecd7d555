#include "support/synthetic_ct2_model.h"

#include "whisper/byte_level.h"
#include "whisper/model_file.h"
#include "compute/tensor_types.h"
#include "whisper/whisper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace velquarin::test {
namespace {

using whisper::ByteReader;
using whisper::ModelFile;
using whisper::TensorRecord;

struct GgmlContents {
  std::vector<int32_t> hparams;  // 11 values
  std::vector<std::string> tokens;
  std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> tensors;  // shape outer-first
};

GgmlContents readGgml(const std::filesystem::path& path) {
  std::string error;
  auto file = ModelFile::open(path, error);
  if (!file) throw std::runtime_error("synthetic ct2: " + error);
  ByteReader in = file->reader();
  GgmlContents out;
  out.hparams.resize(11);
  int32_t nMel = 0, nFft = 0, count = 0;
  if (!whisper::readMagic(in, error) || !in.readI32Array(out.hparams.data(), 11) || !in.readI32(nMel) ||
      !in.readI32(nFft) || !in.skip(static_cast<size_t>(nMel) * nFft * 4) || !in.readI32(count)) {
    throw std::runtime_error("synthetic ct2: cannot read the header of " + path.string());
  }
  out.tokens.resize(static_cast<size_t>(count));
  for (auto& token : out.tokens) {
    if (!in.readString(token, 1024)) throw std::runtime_error("synthetic ct2: damaged vocabulary");
  }
  while (!in.atEnd()) {
    TensorRecord tensor;
    if (!whisper::readTensorRecord(in, tensor, error)) throw std::runtime_error("synthetic ct2: " + error);
    std::vector<float> values(static_cast<size_t>(tensor.elements()));
    whisper::tensorToF32(tensor, values.data());
    std::vector<int64_t> shape;
    for (int d = std::max(tensor.nDims, 1) - 1; d >= 0; --d) shape.push_back(tensor.ne[static_cast<size_t>(d)]);
    out.tensors[tensor.name] = {shape, std::move(values)};
  }
  return out;
}

struct Variable {
  std::vector<int64_t> shape;
  std::vector<float> values;
  bool weight = false;  // has a scale slot when quantised
};

// Takes the tensors out of the ggml contents (each is used once), so a
// model of small's size is held about once in memory.
class VariableSet {
 public:
  explicit VariableSet(GgmlContents& ggml) : ggml_(ggml) {}

  std::vector<float> values(const std::string& ggmlName) {
    auto it = ggml_.tensors.find(ggmlName);
    if (it == ggml_.tensors.end()) throw std::runtime_error("synthetic ct2: the ggml file lacks " + ggmlName);
    return std::move(it->second.second);
  }

  void copy(const std::string& name, const std::string& ggmlName, std::vector<int64_t> shape, bool weight) {
    variables[name] = {std::move(shape), values(ggmlName), weight};
  }

  // Rows of several ggml matrices stacked; a missing name stands for zeros of `rows` x `cols`.
  void fuse(const std::string& name, const std::vector<std::string>& parts, int64_t rows, int64_t cols, bool weight) {
    Variable v{{static_cast<int64_t>(parts.size()) * rows}, {}, weight};
    if (cols > 1) v.shape.push_back(cols);
    for (const std::string& part : parts) {
      if (part.empty()) {
        v.values.insert(v.values.end(), static_cast<size_t>(rows * cols), 0.0f);
      } else {
        const auto source = values(part);
        v.values.insert(v.values.end(), source.begin(), source.end());
      }
    }
    variables[name] = std::move(v);
  }

  std::map<std::string, Variable> variables;

 private:
  GgmlContents& ggml_;
};

void addLayerNorm(VariableSet& set, const std::string& name, const std::string& ggmlName, int64_t s) {
  set.copy(name + "/gamma", ggmlName + ".weight", {s}, false);
  set.copy(name + "/beta", ggmlName + ".bias", {s}, false);
}

void addLinear(VariableSet& set, const std::string& name, const std::string& ggmlName, int64_t out, int64_t in) {
  set.copy(name + "/weight", ggmlName + ".weight", {out, in}, true);
  set.copy(name + "/bias", ggmlName + ".bias", {out}, false);
}

void addSelfAttention(VariableSet& set, const std::string& p, const std::string& g, int64_t s) {
  addLayerNorm(set, p + "self_attention/layer_norm", g + "attn_ln", s);
  set.fuse(p + "self_attention/linear_0/weight",
           {g + "attn.query.weight", g + "attn.key.weight", g + "attn.value.weight"}, s, s, true);
  set.fuse(p + "self_attention/linear_0/bias", {g + "attn.query.bias", "", g + "attn.value.bias"}, s, 1, false);
  addLinear(set, p + "self_attention/linear_1", g + "attn.out", s, s);
}

void addFfn(VariableSet& set, const std::string& p, const std::string& g, int64_t s) {
  addLayerNorm(set, p + "ffn/layer_norm", g + "mlp_ln", s);
  addLinear(set, p + "ffn/linear_0", g + "mlp.0", 4 * s, s);
  addLinear(set, p + "ffn/linear_1", g + "mlp.2", s, 4 * s);
}

std::map<std::string, Variable> whisperVariables(GgmlContents& ggml) {
  const auto& hp = ggml.hparams;
  const int64_t nVocab = hp[0], nAudioCtx = hp[1], s = hp[2], nAudioLayer = hp[4], nTextCtx = hp[5];
  const int64_t nTextLayer = hp[8], nMels = hp[9];
  VariableSet set(ggml);
  set.copy("encoder/conv1/weight", "encoder.conv1.weight", {s, nMels, 3}, true);
  set.copy("encoder/conv1/bias", "encoder.conv1.bias", {s}, false);
  set.copy("encoder/conv2/weight", "encoder.conv2.weight", {s, s, 3}, true);
  set.copy("encoder/conv2/bias", "encoder.conv2.bias", {s}, false);
  set.copy("encoder/position_encodings/encodings", "encoder.positional_embedding", {nAudioCtx, s}, false);
  for (int64_t i = 0; i < nAudioLayer; ++i) {
    const std::string p = "encoder/layer_" + std::to_string(i) + "/";
    const std::string g = "encoder.blocks." + std::to_string(i) + ".";
    addSelfAttention(set, p, g, s);
    addFfn(set, p, g, s);
  }
  addLayerNorm(set, "encoder/layer_norm", "encoder.ln_post", s);
  set.copy("decoder/embeddings/weight", "decoder.token_embedding.weight", {nVocab, s}, true);
  set.copy("decoder/position_encodings/encodings", "decoder.positional_embedding", {nTextCtx, s}, false);
  for (int64_t i = 0; i < nTextLayer; ++i) {
    const std::string p = "decoder/layer_" + std::to_string(i) + "/";
    const std::string g = "decoder.blocks." + std::to_string(i) + ".";
    addSelfAttention(set, p, g, s);
    addLayerNorm(set, p + "attention/layer_norm", g + "cross_attn_ln", s);
    addLinear(set, p + "attention/linear_0", g + "cross_attn.query", s, s);
    set.fuse(p + "attention/linear_1/weight", {g + "cross_attn.key.weight", g + "cross_attn.value.weight"}, s, s, true);
    set.fuse(p + "attention/linear_1/bias", {"", g + "cross_attn.value.bias"}, s, 1, false);
    addLinear(set, p + "attention/linear_2", g + "cross_attn.out", s, s);
    addFfn(set, p, g, s);
  }
  addLayerNorm(set, "decoder/layer_norm", "decoder.ln", s);
  return std::move(set.variables);
}

// ---- model.bin encoding ---------------------------------------------------

class BinWriter {
 public:
  explicit BinWriter(uint32_t version) : version_(version) {}
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void string(const std::string& s) {
    u16(static_cast<uint16_t>(s.size() + 1));
    raw(s.data(), s.size());
    u8(0);
  }
  // code: the type code (0 f32, 1 i8, 2 i16, 4 f16, 5 bf16); data of itemSize-byte items.
  void record(const std::string& name, const std::vector<int64_t>& shape, uint8_t code, size_t itemSize,
              const std::vector<uint8_t>& data) {
    string(name);
    u8(static_cast<uint8_t>(shape.size()));
    for (int64_t d : shape) u32(static_cast<uint32_t>(d));
    if (version_ >= 4) {
      u8(code);
      u32(static_cast<uint32_t>(data.size()));
    } else {
      u8(static_cast<uint8_t>(itemSize));
      u32(static_cast<uint32_t>(data.size() / itemSize));
    }
    raw(data.data(), data.size());
  }
  std::vector<uint8_t> bytes;

 private:
  uint32_t version_;
};

enum class Stored { f32, f16, bf16 };

std::vector<uint8_t> floatBytes(const std::vector<float>& values, Stored type) {
  std::vector<uint8_t> out;
  for (float v : values) {
    if (type == Stored::f32) {
      const auto* p = reinterpret_cast<const uint8_t*>(&v);
      out.insert(out.end(), p, p + 4);
      continue;
    }
    uint16_t half;
    if (type == Stored::f16) {
      half = compute::f32ToF16(v);
    } else {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      half = static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);  // round to nearest even
    }
    out.push_back(static_cast<uint8_t>(half & 0xFF));
    out.push_back(static_cast<uint8_t>(half >> 8));
  }
  return out;
}

void writeScalar(BinWriter& bin, const std::string& name, uint8_t code, int32_t value) {
  std::vector<uint8_t> data;
  const size_t size = code == 1 ? 1 : 2;
  for (size_t i = 0; i < size; ++i) data.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
  bin.record(name, {}, code, size, data);
}

// Writes one variable in the requested layout; quantised weights add their scale.
void writeVariable(BinWriter& bin, const std::string& name, const Variable& v, Ct2Weights weights) {
  const bool int8 = weights == Ct2Weights::int8 || weights == Ct2Weights::int8Float16;
  if (v.weight && (int8 || weights == Ct2Weights::int16)) {
    const size_t rows = static_cast<size_t>(v.shape[0]);
    const size_t rowLength = v.values.size() / rows;
    std::vector<float> scales;
    std::vector<uint8_t> data;
    auto maxAbs = [](const float* begin, const float* end) {
      float m = 0.0f;
      for (const float* p = begin; p < end; ++p) m = std::max(m, std::fabs(*p));
      return m;
    };
    if (int8) {
      for (size_t r = 0; r < rows; ++r) {
        const float* row = v.values.data() + r * rowLength;
        const float m = maxAbs(row, row + rowLength);
        const float scale = m == 0.0f ? 1.0f : 127.0f / m;
        scales.push_back(scale);
        for (size_t i = 0; i < rowLength; ++i) {
          data.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::nearbyint(row[i] * scale))));
        }
      }
      bin.record(name, v.shape, 1, 1, data);
      bin.record(name + "_scale", {static_cast<int64_t>(rows)}, 0, 4, floatBytes(scales, Stored::f32));
    } else {
      const float m = maxAbs(v.values.data(), v.values.data() + v.values.size());
      const float scale = m == 0.0f ? 1.0f : 1024.0f / m;
      for (float x : v.values) {
        const auto q = static_cast<int16_t>(std::nearbyint(x * scale));
        data.push_back(static_cast<uint8_t>(q & 0xFF));
        data.push_back(static_cast<uint8_t>((q >> 8) & 0xFF));
      }
      bin.record(name, v.shape, 2, 2, data);
      bin.record(name + "_scale", {}, 0, 4, floatBytes({scale}, Stored::f32));
    }
    return;
  }
  Stored type = Stored::f32;
  if (weights == Ct2Weights::float16 || (weights == Ct2Weights::int8Float16 && !v.weight)) type = Stored::f16;
  if (weights == Ct2Weights::bfloat16) type = Stored::bf16;
  bin.record(name, v.shape, type == Stored::f32 ? 0 : (type == Stored::f16 ? 4 : 5), type == Stored::f32 ? 4 : 2,
             floatBytes(v.values, type));
}

std::vector<uint8_t> modelBin(GgmlContents& ggml, const SyntheticCt2Options& options) {
  const uint32_t version = options.binaryVersion;
  const bool typed = options.weights == Ct2Weights::float32 || options.weights == Ct2Weights::int8 ||
                     options.weights == Ct2Weights::int16;
  if (version < 4 && !typed) throw std::runtime_error("synthetic ct2: model.bin versions below 4 hold no half floats");
  std::map<std::string, Variable> variables = whisperVariables(ggml);
  const bool aliases = version >= 3;
  if (!aliases) variables["decoder/projection/weight"] = variables["decoder/embeddings/weight"];

  BinWriter bin(version);
  bin.u32(version);
  if (version >= 2) {
    bin.string("WhisperSpec");
    bin.u32(3);
  }
  // Names sort in byte order, as the converter writes them; scalars and
  // scales are records of their own.
  struct Scalar {
    uint8_t code;
    int32_t value;
  };
  const std::map<std::string, Scalar> scalars = {
      // Revision 1 files (version 1 has no revision field) number GELU 1.
      {"decoder/activation", {1, version >= 2 ? options.activation : 1}},
      {"decoder/alibi", {1, 0}},
      {"decoder/alibi_use_positive_positions", {1, 0}},
      {"decoder/alignment_heads", {2, 1}},
      {"decoder/alignment_layer", {2, -1}},
      {"decoder/num_heads", {2, ggml.hparams[7]}},
      {"decoder/pre_norm", {1, 1}},
      {"decoder/scale_alibi", {1, 0}},
      {"decoder/scale_embeddings", {1, 0}},
      {"decoder/start_from_zero_embedding", {1, 0}},
      {"encoder/num_heads", {2, ggml.hparams[3]}},
  };
  const bool scaled = options.weights == Ct2Weights::int8 || options.weights == Ct2Weights::int8Float16 ||
                      options.weights == Ct2Weights::int16;
  size_t count = variables.size() + scalars.size();
  if (scaled) {
    for (const auto& [name, v] : variables) count += v.weight ? 1 : 0;
  }
  bin.u32(static_cast<uint32_t>(count));
  auto v = variables.begin();
  auto s = scalars.begin();
  while (v != variables.end() || s != scalars.end()) {
    if (s == scalars.end() || (v != variables.end() && v->first < s->first)) {
      writeVariable(bin, v->first, v->second, options.weights);
      ++v;
    } else {
      writeScalar(bin, s->first, s->second.code, s->second.value);
      ++s;
    }
  }
  if (aliases) {
    bin.u32(1);
    bin.string("decoder/projection/weight");
    bin.string("decoder/embeddings/weight");
  }
  return std::move(bin.bytes);
}

// ---- vocabulary, tokenizer.json, config.json --------------------------------

struct Specials {
  int32_t eot, sot, translate, notimestamps, firstTimestamp;
  int nLanguages;
};

Specials specialsFor(int32_t nVocab) {
  const int nLanguages = nVocab >= 51866 ? 100 : 99;
  Specials s{50257, 50258, 50258 + nLanguages + 1, 0, 0, nLanguages};
  s.notimestamps = s.translate + 5;
  s.firstTimestamp = s.notimestamps + 1;
  return s;
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("synthetic ct2: cannot write " + path.string());
}

std::vector<std::string> vocabularyFor(const GgmlContents& ggml) {
  const int32_t nVocab = ggml.hparams[0];
  if (nVocab < 51865) throw std::runtime_error("synthetic ct2: only multilingual vocabularies are written");
  const Specials sp = specialsFor(nVocab);
  std::vector<std::string> tokens;
  for (int32_t id = 0; id < sp.eot; ++id) {
    tokens.push_back(id < static_cast<int32_t>(ggml.tokens.size())
                         ? whisper::byteLevelEncode(ggml.tokens[static_cast<size_t>(id)])
                         : std::string());
  }
  tokens.push_back("<|endoftext|>");
  tokens.push_back("<|startoftranscript|>");
  for (int lang = 0; lang < sp.nLanguages; ++lang) tokens.push_back(std::string("<|") + whisper_lang_str(lang) + "|>");
  for (const char* special : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>"}) {
    tokens.push_back(special);
  }
  tokens.push_back(nVocab >= 51866 ? "<|nospeech|>" : "<|nocaptions|>");
  tokens.push_back("<|notimestamps|>");
  for (int32_t i = 0; static_cast<int32_t>(tokens.size()) < nVocab; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "<|%d.%02d|>", i / 50, (i % 50) * 2);
    tokens.push_back(text);
  }
  return tokens;
}

std::string tokenizerJson(const std::vector<std::string>& tokens, int32_t eot, int32_t firstTimestamp,
                          const std::string& omit) {
  nlohmann::json vocab = nlohmann::json::object();
  for (int32_t id = 0; id < eot; ++id) {
    const std::string& token = tokens[static_cast<size_t>(id)];
    if (!vocab.contains(token)) vocab[token] = id;  // a duplicate keeps its first id
  }
  nlohmann::json added = nlohmann::json::array();
  for (int32_t id = eot; id < static_cast<int32_t>(tokens.size()); ++id) {
    if (tokens[static_cast<size_t>(id)] == omit) continue;
    added.push_back({{"id", id},
                     {"content", tokens[static_cast<size_t>(id)]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", id < firstTimestamp}});
  }
  const nlohmann::json byteLevel = {
      {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
  const nlohmann::json root = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer", byteLevel},
      {"post_processor", nullptr},
      {"decoder", byteLevel},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", nlohmann::json::array()}}},
  };
  return root.dump();
}

}  // namespace

std::function<void(const std::string& name, std::vector<float>& values)> constantLogits(std::map<int32_t, float> scores,
                                                                                        int32_t nState) {
  return [scores = std::move(scores), nState](const std::string& name, std::vector<float>& values) {
    const size_t s = static_cast<size_t>(nState);
    // u alternates +-a with |u| = 1; a row of score * u has the logit `score`.
    const float a = 1.0f / std::sqrt(static_cast<float>(s));
    if (name == "decoder.ln.weight") std::fill(values.begin(), values.end(), 0.0f);
    if (name == "decoder.ln.bias") {
      for (size_t i = 0; i < values.size(); ++i) values[i] = i % 2 ? a : -a;
    }
    if (name == "decoder.token_embedding.weight") {
      for (float& v : values) v *= 1e-3f;
      for (const auto& [id, score] : scores) {
        for (size_t i = 0; i < s; ++i) values[static_cast<size_t>(id) * s + i] = (i % 2 ? a : -a) * score;
      }
    }
  };
}

void writeSyntheticCt2Directory(const std::filesystem::path& directory, const SyntheticCt2Options& options) {
  GgmlContents ggml = readGgml(options.ggmlModel);
  std::filesystem::create_directories(directory);
  {
    const std::vector<uint8_t> bin = modelBin(ggml, options);
    writeFile(directory / "model.bin", std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
  }

  const std::vector<std::string> tokens = vocabularyFor(ggml);
  const Specials sp = specialsFor(ggml.hparams[0]);
  if (options.writeVocabulary) {
    if (options.vocabularyAsText) {
      std::string text;
      for (const std::string& token : tokens) text += token + "\n";
      writeFile(directory / "vocabulary.txt", text);
    } else {
      writeFile(directory / "vocabulary.json", nlohmann::json(tokens).dump());
    }
  }
  writeFile(directory / "tokenizer.json", tokenizerJson(tokens, sp.eot, sp.firstTimestamp, options.omitTokenizerToken));
  if (options.writeConfig) {
    std::vector<int32_t> langIds;
    for (int lang = 0; lang < sp.nLanguages; ++lang) langIds.push_back(sp.sot + 1 + lang);
    nlohmann::json config = {
        {"alignment_heads", nlohmann::json::array()},
        {"lang_ids", langIds},
        {"suppress_ids", options.suppressIds.value_or(std::vector<int32_t>{})},
        {"suppress_ids_begin", options.suppressIdsBegin.value_or(std::vector<int32_t>{220, sp.eot})},
    };
    writeFile(directory / "config.json", config.dump(2));
  }
}

}  // namespace velquarin::test
