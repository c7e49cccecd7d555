/*
 * Reads a ggml Whisper model file into a WhisperModel. It checks the header's dimensions, reads
 * the mel filters and vocabulary, and gathers every tensor record by name. It then binds each
 * expected tensor to a model field through a Loader, which checks shapes and keeps the first
 * error. Vectors are widened to f32 copies and their file bytes released, while matrices stay as
 * views into the bytes the model's file member owns. Once every tensor is bound, some decoder
 * matrices may be re-laid out in place, and any tensor left unbound becomes an error.
 */
#include "whisper/whisper_model.h"

#include "whisper/decoding_rules.h"

#include "compute/quantized_dot.h"

#include <map>

namespace velquarin::whisper {
namespace {

// Binds named tensors to model fields and shares one error string with the caller. Once that
// string holds a message, every later find returns null, so a long run of loads stops at the first
// failure and the caller tests the error only once.
class Loader {
 public:
  Loader(std::map<std::string, TensorRecord>& tensors, const ModelFile& file, std::string& error)
      : tensors_(tensors), file_(file), error_(error) {}

  // Finds a tensor and checks its shape (ne, trailing 1s implied).
  const TensorRecord* find(const std::string& name, std::initializer_list<int64_t> shape) {
    if (!error_.empty()) return nullptr;
    auto it = tensors_.find(name);
    if (it == tensors_.end()) {
      error_ = "tensor '" + name + "' is missing";
      return nullptr;
    }
    if (!it->second.hasShape(shape)) {
      error_ = "tensor '" + name + "' has the wrong shape";
      return nullptr;
    }
    // Counts successful finds, so loadWhisperModel can compare the count with the map's size and
    // detect tensors that no load asked for.
    ++used_;
    return &it->second;
  }

  // Returns an empty vector on failure. tensorToF32 widens the tensor from whatever type the file
  // stores it in.
  std::vector<float> vector(const std::string& name, std::initializer_list<int64_t> shape) {
    const TensorRecord* tensor = find(name, shape);
    if (!tensor) return {};
    std::vector<float> values(static_cast<size_t>(tensor->elements()));
    tensorToF32(*tensor, values.data());
    // The positional tables are megabytes: their file bytes are not kept twice.
    file_.release(tensor->data, tensor->bytes);
    return values;
  }

  // The result is a view: data points into the file's bytes, so the ModelFile must outlive the
  // matrix. cols is ne[0], and rowBytes is the byte size of one row of that many values in the
  // tensor's type.
  compute::WeightMatrix weights(const std::string& name, std::initializer_list<int64_t> shape) {
    const TensorRecord* tensor = find(name, shape);
    if (!tensor) return {};
    compute::WeightMatrix matrix;
    matrix.type = tensor->type;
    matrix.rows = tensor->rows();
    matrix.cols = tensor->ne[0];
    matrix.data = tensor->data;
    matrix.rowBytes = *compute::rowBytes(tensor->type, tensor->ne[0]);
    return matrix;
  }

  size_t used() const { return used_; }

 private:
  std::map<std::string, TensorRecord>& tensors_;
  const ModelFile& file_;
  std::string& error_;
  size_t used_ = 0;
};

// The self-attention and MLP blocks that encoder and decoder layers share,
// named alike in the file.
template <class Layer>
void loadSelfAttention(Loader& load, const std::string& p, int64_t s, Layer& layer) {
  layer.attnLnWeight = load.vector(p + "attn_ln.weight", {s});
  layer.attnLnBias = load.vector(p + "attn_ln.bias", {s});
  layer.query = load.weights(p + "attn.query.weight", {s, s});
  layer.queryBias = load.vector(p + "attn.query.bias", {s});
  layer.key = load.weights(p + "attn.key.weight", {s, s});
  layer.value = load.weights(p + "attn.value.weight", {s, s});
  layer.valueBias = load.vector(p + "attn.value.bias", {s});
  layer.out = load.weights(p + "attn.out.weight", {s, s});
  layer.outBias = load.vector(p + "attn.out.bias", {s});
}

template <class Layer>
void loadMlp(Loader& load, const std::string& p, int64_t s, Layer& layer) {
  layer.mlpLnWeight = load.vector(p + "mlp_ln.weight", {s});
  layer.mlpLnBias = load.vector(p + "mlp_ln.bias", {s});
  // Shapes are in ne order, with columns first: fc1 has 4*s rows of s values and fc2 has s rows of
  // 4*s. For example, with s = 384, fc1 is 1536 rows of 384 values.
  layer.fc1 = load.weights(p + "mlp.0.weight", {s, 4 * s});
  layer.fc1Bias = load.vector(p + "mlp.0.bias", {4 * s});
  layer.fc2 = load.weights(p + "mlp.2.weight", {4 * s, s});
  layer.fc2Bias = load.vector(p + "mlp.2.bias", {s});
}

// On the vector kernel forms, the q4_0 and q5_0 matrices a decoder step reads
// (each layer's and the logits' embedding) are laid out once, in the memory
// they were read into, for the paired kernel (four rows and two blocks at a
// time). The encoder's and the cross keys' and values' weights, read by other
// products, stay as they are.
void pairForDecoderSteps(WhisperModel& model) {
  // Skipped when the active kernel set gains nothing for this type, when the tensor was never
  // loaded, or when it is already paired, so pairing the same matrix twice does nothing. w.cols /
  // 32 is the number of blocks per row.
  const auto pair = [](compute::WeightMatrix& w) {
    if (!compute::pairedRowsHelp(compute::activeDotIsa(), w.type) || w.data == nullptr || w.paired) return;
    // The bytes are the model file's, read into memory this program owns.
    compute::pairRows(w.type, const_cast<uint8_t*>(w.data), w.rowBytes, w.rows, w.cols / 32);
    w.paired = true;
  };
  pair(model.tokenEmbedding);
  // crossKey and crossValue are left out because the encoder reads them through matrix-matrix
  // products.
  for (DecoderLayer& layer : model.decoder) {
    for (compute::WeightMatrix* w : {&layer.query, &layer.key, &layer.value, &layer.out, &layer.crossQuery,
                                     &layer.crossOut, &layer.fc1, &layer.fc2}) {
      pair(*w);
    }
  }
}

bool validHparams(const WhisperHparams& h, std::string& error) {
  // Accepts values from 1 up to and including the limit; for example, nAudioHead must lie in
  // 1..1024.
  auto positive = [](int32_t v, int32_t limit) { return v > 0 && v <= limit; };
  if (!positive(h.nVocab, 1 << 20) || h.nVocab <= 51765 + 1 || !positive(h.nAudioCtx, 1 << 16) ||
      !positive(h.nAudioState, 1 << 14) || !positive(h.nAudioHead, 1024) || !positive(h.nAudioLayer, 256) ||
      !positive(h.nTextCtx, 1 << 16) || !positive(h.nTextState, 1 << 14) || !positive(h.nTextHead, 1024) ||
      !positive(h.nTextLayer, 256) || !positive(h.nMels, 1024)) {
    error = "the header's dimensions are out of range";
    return false;
  }
  if (h.nTextCtx < kMinTextCtx) {
    // Fewer positions and the prompt decode would read past the positional table.
    error = "n_text_ctx " + std::to_string(h.nTextCtx) + " is too small: the decoder needs at least " +
            std::to_string(kMinTextCtx) +
            " positions (a prompt of start, language, task and no-timestamps, and one token)";
    return false;
  }
  // Equal audio and text states and head counts, with the state divisible by the heads, give a
  // whole head size. For example, s = 384 with 6 heads gives 64.
  if (h.nAudioState != h.nTextState || h.nAudioHead != h.nTextHead || h.nAudioState % h.nAudioHead != 0) {
    error = "the header's audio and text dimensions do not agree";
    return false;
  }
  // Only the remainder modulo 1000 is checked, so 1008 passes as 8. The loader keeps that reduced
  // value.
  switch (h.ftype % 1000) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 7:
    case 8:
    case 9: break;
    default: error = "unsupported ftype " + std::to_string(h.ftype); return false;
  }
  return true;
}

}  // namespace

// Decided by the encoder's layer count alone.
const char* modelTypeName(const WhisperHparams& hparams) {
  switch (hparams.nAudioLayer) {
    case 4: return "tiny";
    case 6: return "base";
    case 12: return "small";
    case 24: return "medium";
    case 32: return "large";
    default: return "unknown";
  }
}

// Reads in file order: magic, eleven header integers, mel filters, vocabulary, then tensor records
// up to the end. Every failure returns null with error set, and the partly built model and its
// file are freed.
std::unique_ptr<WhisperModel> loadWhisperModel(const std::filesystem::path& path, std::string& error) {
  auto model = std::make_unique<WhisperModel>();
  model->file = ModelFile::open(path, error);
  if (!model->file) return nullptr;
  ByteReader in = model->file->reader();
  if (!readMagic(in, error)) return nullptr;
  int32_t raw[11];
  if (!in.readI32Array(raw, 11)) {
    error = "the file ends inside the header";
    return nullptr;
  }
  WhisperHparams& h = model->hparams;
  // The header integers fill WhisperHparams in its declaration order.
  h = {raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], raw[8], raw[9], raw[10]};
  if (!validHparams(h, error)) return nullptr;
  h.ftype %= 1000;

  int32_t nMel = 0, nFft = 0;
  if (!in.readI32(nMel) || !in.readI32(nFft)) {
    error = "the file ends inside the mel filters";
    return nullptr;
  }
  // The filters must be nMels x 201 floats; 80 mels, for example, means 16080 floats.
  if (nMel != h.nMels || nFft != 201) {
    error = "the mel filters do not match the header";
    return nullptr;
  }
  model->filters.resize(static_cast<size_t>(nMel) * nFft);
  if (!in.readF32Array(model->filters.data(), model->filters.size())) {
    error = "the file ends inside the mel filters";
    return nullptr;
  }

  int32_t count = 0;
  // The count is bounded by nVocab before the string vector is allocated, so a damaged count
  // cannot allocate more than nVocab entries.
  if (!in.readI32(count) || count < 0 || count > h.nVocab) {
    error = "the vocabulary size is damaged";
    return nullptr;
  }
  std::vector<std::string> tokens(static_cast<size_t>(count));
  for (auto& token : tokens) {
    if (!in.readString(token, 1024)) {
      error = "the file ends inside the vocabulary";
      return nullptr;
    }
  }
  model->vocab = WhisperVocab::build(std::move(tokens), h.nVocab);
  model->nonSpeechTokens = nonSpeechTokens(model->vocab);

  std::map<std::string, TensorRecord> tensors;
  while (!in.atEnd()) {
    TensorRecord tensor;
    if (!readTensorRecord(in, tensor, error)) return nullptr;
    const std::string name = tensor.name;
    // emplace reports false for a name already present, so a repeated tensor fails instead of
    // replacing the earlier one.
    if (!tensors.emplace(name, std::move(tensor)).second) {
      error = "tensor '" + name + "' appears twice";
      return nullptr;
    }
  }
  // The model is returned with hasWeights left false and no weight fields set.
  if (tensors.empty()) return model;  // header only: loads, transcribes to nothing

  const int64_t s = h.nAudioState;
  Loader load(tensors, *model->file, error);
  model->encoderPosition = load.vector("encoder.positional_embedding", {s, h.nAudioCtx});
  model->conv1 = load.weights("encoder.conv1.weight", {3, h.nMels, s});
  model->conv1Bias = load.vector("encoder.conv1.bias", {1, s});
  model->conv2 = load.weights("encoder.conv2.weight", {3, s, s});
  model->conv2Bias = load.vector("encoder.conv2.bias", {1, s});
  // Convolution weights as out x (in * 3) rows (conv weights are never block types).
  for (compute::WeightMatrix* conv : {&model->conv1, &model->conv2}) {
    if (conv->data == nullptr) continue;
    conv->cols = conv->cols * conv->rows / s;
    conv->rows = s;
    conv->rowBytes = *compute::rowBytes(conv->type, conv->cols);
  }
  model->encoder.resize(static_cast<size_t>(h.nAudioLayer));
  // Stops at the first error, so layers after a failure keep their default fields.
  for (int32_t i = 0; i < h.nAudioLayer && error.empty(); ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i) + ".";
    EncoderLayer& layer = model->encoder[static_cast<size_t>(i)];
    loadSelfAttention(load, p, s, layer);
    loadMlp(load, p, s, layer);
  }
  model->encoderLnWeight = load.vector("encoder.ln_post.weight", {s});
  model->encoderLnBias = load.vector("encoder.ln_post.bias", {s});
  model->decoderPosition = load.vector("decoder.positional_embedding", {s, h.nTextCtx});
  model->tokenEmbedding = load.weights("decoder.token_embedding.weight", {s, h.nVocab});
  model->decoder.resize(static_cast<size_t>(h.nTextLayer));
  for (int32_t i = 0; i < h.nTextLayer && error.empty(); ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i) + ".";
    DecoderLayer& layer = model->decoder[static_cast<size_t>(i)];
    loadSelfAttention(load, p, s, layer);
    layer.crossLnWeight = load.vector(p + "cross_attn_ln.weight", {s});
    layer.crossLnBias = load.vector(p + "cross_attn_ln.bias", {s});
    layer.crossQuery = load.weights(p + "cross_attn.query.weight", {s, s});
    layer.crossQueryBias = load.vector(p + "cross_attn.query.bias", {s});
    layer.crossKey = load.weights(p + "cross_attn.key.weight", {s, s});
    layer.crossValue = load.weights(p + "cross_attn.value.weight", {s, s});
    layer.crossValueBias = load.vector(p + "cross_attn.value.bias", {s});
    layer.crossOut = load.weights(p + "cross_attn.out.weight", {s, s});
    layer.crossOutBias = load.vector(p + "cross_attn.out.bias", {s});
    loadMlp(load, p, s, layer);
  }
  model->decoderLnWeight = load.vector("decoder.ln.weight", {s});
  model->decoderLnBias = load.vector("decoder.ln.bias", {s});
  // Errors are checked once, after every load and before pairing, so a rejected model's bytes are
  // never rewritten.
  if (!error.empty()) return nullptr;
  pairForDecoderSteps(*model);
  // A tensor outside the encoder. and decoder. prefixes is reported by name. Otherwise the
  // leftovers are prefixed tensors that no load requested.
  if (load.used() != tensors.size()) {
    for (const auto& [name, tensor] : tensors) {
      (void)tensor;
      const bool known = name.rfind("encoder.", 0) == 0 || name.rfind("decoder.", 0) == 0;
      if (!known) {
        error = "unknown tensor '" + name + "'";
        return nullptr;
      }
    }
    error = "the file holds tensors for layers the header does not have";
    return nullptr;
  }
  // Set only when every expected tensor bound and none was left over.
  model->hasWeights = true;
  return model;
}

}  // namespace velquarin::whisper
