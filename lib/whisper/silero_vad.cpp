/*
 * Loads a Silero VAD ggml file, checking each header field and tensor against the one network it
 * implements, and scores fixed windows of audio with it. load converts the tensors to f32, fuses
 * the LSTM weights into one f16 matrix, and sizes every buffer once. scoreChunk pads a window by
 * reflection, takes four windowed 256-point FFT frames, and runs their magnitudes through four
 * ReLU convolutions, one LSTM step and a sigmoid output. The LSTM state in h_ and c_ carries from
 * call to call, changes only when a chunk scores finite, and is zeroed by resetState, which load
 * calls.
 */
#include "whisper/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "whisper/kernels.h"
#include "whisper/model_file.h"
#include "whisper/tensor_types.h"

namespace velquarin::whisper {
namespace {

constexpr int kPad = 64;
constexpr int kPadded = SileroVad::kWindow + 2 * kPad;  // 640
constexpr int kFft = 256;
constexpr int kHop = 128;
constexpr int kBins = kFft / 2 + 1;                     // 129
// (640 - 256) / 128 + 1 = 4 frames, the last one ending exactly at sample 640 of the padded
// window.
constexpr int kFrames = (kPadded - kFft) / kHop + 1;    // 4

struct ConvShape {
  int in, out;
};
// The channel plan every supported file declares and the network is built for.
constexpr ConvShape kConvs[4] = {{129, 128}, {128, 64}, {64, 64}, {64, 128}};
// The strides take the 4 frames to 4, 2, 1 and 1, which fixes the sizes of conv0Out_ to conv3Out_
// below (128×4, 64×2, 64, 128).
constexpr int kStrides[4] = {1, 2, 2, 1};

}  // namespace

SileroVad::SileroVad() : fft_(kFft) {}

// Each failure leaves a message in error and returns null; a SileroVad is created only after the
// model type matches.
std::unique_ptr<SileroVad> SileroVad::load(const std::filesystem::path& path, std::string& error) {
  auto file = ModelFile::open(path, error);
  if (!file) return nullptr;
  ByteReader in = file->reader();
  if (!readMagic(in, error)) return nullptr;

  auto shortHeader = [&](const char* field) {
    error = std::string("file ends inside the header (") + field + ")";
    return nullptr;
  };
  std::string modelType;
  if (!in.readString(modelType, 256)) return shortHeader("model type");
  if (modelType != "silero-16k") {
    error = "not a Silero 16 kHz model (type '" + modelType + "')";
    return nullptr;
  }
  std::unique_ptr<SileroVad> vad(new SileroVad());
  // numbers[4] is read past and not checked.
  std::int32_t numbers[5];  // version x3, window, context
  if (!in.readI32Array(numbers, 5)) return shortHeader("version");
  vad->version_ = {numbers[0], numbers[1], numbers[2]};
  if (numbers[3] != kWindow) {
    error = "unsupported window of " + std::to_string(numbers[3]) + " samples";
    return nullptr;
  }
  std::int32_t layers = 0;
  if (!in.readI32(layers)) return shortHeader("encoder layers");
  if (layers != 4) {
    error = "unsupported encoder of " + std::to_string(layers) + " layers";
    return nullptr;
  }
  for (int i = 0; i < 4; ++i) {
    std::int32_t shape[3];
    if (!in.readI32Array(shape, 3)) return shortHeader("encoder shapes");
    // Each layer must match kConvs in its channels and have a kernel width of 3.
    if (shape[0] != kConvs[i].in || shape[1] != kConvs[i].out || shape[2] != 3) {
      error = "unsupported encoder layer " + std::to_string(i) + " shape (" + std::to_string(shape[0]) + ", " +
              std::to_string(shape[1]) + ", " + std::to_string(shape[2]) + ")";
      return nullptr;
    }
  }
  std::int32_t sizes[4];  // lstm input, lstm hidden, final in, final out
  if (!in.readI32Array(sizes, 4)) return shortHeader("LSTM sizes");
  if (sizes[0] != kHidden || sizes[1] != kHidden || sizes[2] != kHidden || sizes[3] != 1) {
    error = "unsupported LSTM or output sizes";
    return nullptr;
  }

  struct Expected {
    const char* name;
    std::initializer_list<std::int64_t> shape;
    std::vector<float>* target;
  };
  // Convolution and LSTM weights go to locals first and are moved or fused afterwards; biases and
  // outW_ are filled in place.
  std::vector<float> conv0W, conv1W, conv2W, conv3W, weightIh, weightHh, biasIh, biasHh, outBias, basis;
  const Expected expected[] = {
      {"_model.encoder.0.reparam_conv.weight", {3, 129, 128}, &conv0W},
      {"_model.encoder.0.reparam_conv.bias", {128}, &vad->conv0B_},
      {"_model.encoder.1.reparam_conv.weight", {3, 128, 64}, &conv1W},
      {"_model.encoder.1.reparam_conv.bias", {64}, &vad->conv1B_},
      {"_model.encoder.2.reparam_conv.weight", {3, 64, 64}, &conv2W},
      {"_model.encoder.2.reparam_conv.bias", {64}, &vad->conv2B_},
      {"_model.encoder.3.reparam_conv.weight", {3, 64, 128}, &conv3W},
      {"_model.encoder.3.reparam_conv.bias", {128}, &vad->conv3B_},
      {"_model.decoder.rnn.weight_ih", {128, 512}, &weightIh},
      {"_model.decoder.rnn.weight_hh", {128, 512}, &weightHh},
      {"_model.decoder.rnn.bias_ih", {512}, &biasIh},
      {"_model.decoder.rnn.bias_hh", {512}, &biasHh},
      {"_model.decoder.decoder.2.weight", {128}, &vad->outW_},
      {"_model.decoder.decoder.2.bias", {1}, &outBias},
      // The STFT is computed by FFT; the basis is read only to check the file.
      {"_model.stft.forward_basis_buffer", {256, 1, 258}, &basis},
  };
  // Names outside the table are errors and seen rejects repeats, so the file must hold exactly
  // these tensors, in any order.
  std::set<std::string> seen;
  while (!in.atEnd()) {
    TensorRecord tensor;
    if (!readTensorRecord(in, tensor, error)) return nullptr;
    const Expected* match = nullptr;
    for (const auto& e : expected) {
      if (tensor.name == e.name) match = &e;
    }
    if (match == nullptr) {
      error = "unknown tensor '" + tensor.name + "'";
      return nullptr;
    }
    if (!seen.insert(tensor.name).second) {
      error = "duplicate tensor '" + tensor.name + "'";
      return nullptr;
    }
    if (!tensor.hasShape(match->shape)) {
      error = "tensor '" + tensor.name + "' has shape [" + std::to_string(tensor.ne[0]) + ", " +
              std::to_string(tensor.ne[1]) + ", " + std::to_string(tensor.ne[2]) + ", " +
              std::to_string(tensor.ne[3]) + "], which does not match the model";
      return nullptr;
    }
    // The shape check above ensures the element count is exactly what the later code indexes.
    match->target->resize(static_cast<std::size_t>(tensor.elements()));
    tensorToF32(tensor, match->target->data());
  }
  // Every seen name is in the table, so a smaller count means something is missing; the first one
  // missing by table order is named.
  if (seen.size() != std::size(expected)) {
    for (const auto& e : expected) {
      if (!seen.count(e.name)) {
        error = std::string("missing tensor '") + e.name + "'";
        break;
      }
    }
    return nullptr;
  }

  // One product for both LSTM inputs: row r is [W_ih[r] | W_hh[r]].
  vad->lstmW_.resize(4 * kHidden * 2 * kHidden);
  vad->lstmBias_.resize(4 * kHidden);
  for (int r = 0; r < 4 * kHidden; ++r) {
    f32ToF16(weightIh.data() + r * kHidden, vad->lstmW_.data() + r * 2 * kHidden, kHidden);
    f32ToF16(weightHh.data() + r * kHidden, vad->lstmW_.data() + r * 2 * kHidden + kHidden, kHidden);
    vad->lstmBias_[static_cast<std::size_t>(r)] = biasIh[static_cast<std::size_t>(r)] + biasHh[static_cast<std::size_t>(r)];
  }
  vad->outBias_ = outBias[0];
  vad->conv0W_ = std::move(conv0W);
  vad->conv1W_ = std::move(conv1W);
  vad->conv2W_ = std::move(conv2W);
  vad->conv3W_ = std::move(conv3W);

  // A periodic Hann window: dividing by kFft rather than kFft - 1 gives window[0] = 0 and
  // window[128] = 1.
  for (int n = 0; n < kFft; ++n) {
    vad->window_[static_cast<std::size_t>(n)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFft));
  }
  // Sized once here so that scoreChunk only writes into them; scratch_ holds 129 channels × 4
  // frames × kernel 3, the largest convolution input.
  vad->padded_.resize(kPadded);
  vad->frame_.resize(kFrames * kFft);
  vad->spectrum_.resize(kBins * kFrames);
  vad->conv0Out_.resize(128 * 4);
  vad->conv1Out_.resize(64 * 2);
  vad->conv2Out_.resize(64);
  vad->conv3Out_.resize(128);
  vad->scratch_.resize(4 * 129 * 3);
  vad->bins_.resize(kFrames * kBins);
  vad->fftScratch_.resize(4 * kFft);
  vad->resetState();
  return vad;
}

// Zeroes the carried LSTM state, so the next chunk starts a fresh stream.
void SileroVad::resetState() {
  h_.fill(0.0f);
  c_.fill(0.0f);
}

// On false, h_, c_ and probability are all left as they were.
bool SileroVad::scoreChunk(const float* chunk, float& probability) {
  // A NaN or infinity (a broken capture) cannot be scored and must not reach
  // the carried state, which it would poison for every later chunk.
  for (int i = 0; i < kWindow; ++i) {
    if (!std::isfinite(chunk[i])) return false;
  }
  // Reflection without repeating the edge sample.
  float* padded = padded_.data();
  // Front: padded[k] = chunk[64 - k], so padded[63] is chunk[1]. Back: padded[576 + k] = chunk[510
  // - k], so chunk[511] is not repeated.
  for (int k = 0; k < kPad; ++k) padded[k] = chunk[kPad - k];
  std::copy_n(chunk, kWindow, padded + kPad);
  for (int k = 0; k < kPad; ++k) padded[kPad + kWindow + k] = chunk[kWindow - 2 - k];

  const float* frames[kFrames];
  std::complex<float>* bins[kFrames];
  for (int f = 0; f < kFrames; ++f) {
    float* frame = frame_.data() + f * kFft;
    // Frame f starts at 128f: frames cover 0–255, 128–383, 256–511 and 384–639.
    const float* start = padded + f * kHop;
    for (int n = 0; n < kFft; ++n) frame[n] = start[n] * window_[static_cast<std::size_t>(n)];
    frames[f] = frame;
    bins[f] = bins_.data() + f * kBins;
  }
  fft_.forward4(frames, bins, fftScratch_.data());
  // The magnitudes are stored channel-major, spectrum_[c * 4 + f], which is the 129-channel by
  // 4-frame input conv0 reads.
  for (int c = 0; c < kBins; ++c) {
    for (int f = 0; f < kFrames; ++f) {
      const std::complex<float> bin = bins[f][c];
      spectrum_[static_cast<std::size_t>(c * kFrames + f)] = std::sqrt(bin.real() * bin.real() + bin.imag() * bin.imag());
    }
  }

  conv1d(spectrum_.data(), 129, kFrames, conv0W_.data(), conv0B_.data(), 128, 3, kStrides[0], 1, conv0Out_.data(),
         scratch_.data());
  reluInPlace(conv0Out_.data(), conv0Out_.size());
  conv1d(conv0Out_.data(), 128, 4, conv1W_.data(), conv1B_.data(), 64, 3, kStrides[1], 1, conv1Out_.data(),
         scratch_.data());
  reluInPlace(conv1Out_.data(), conv1Out_.size());
  conv1d(conv1Out_.data(), 64, 2, conv2W_.data(), conv2B_.data(), 64, 3, kStrides[2], 1, conv2Out_.data(),
         scratch_.data());
  reluInPlace(conv2Out_.data(), conv2Out_.size());
  conv1d(conv2Out_.data(), 64, 1, conv3W_.data(), conv3B_.data(), 128, 3, kStrides[3], 1, conv3Out_.data(),
         scratch_.data());
  reluInPlace(conv3Out_.data(), conv3Out_.size());

  // The LSTM input is [conv3 output | previous h], matching the fused weight rows.
  std::copy(conv3Out_.begin(), conv3Out_.end(), lstmInput_.begin());
  std::copy(h_.begin(), h_.end(), lstmInput_.begin() + kHidden);
  matMulSmall(lstmW_.data(), 4 * kHidden, 2 * kHidden, lstmInput_.data(), 1, lstmBias_.data(), gates_.data());

  // Gates i, f, g, o: sigmoid on i and f (contiguous), tanh on g, sigmoid on o.
  float* gates = gates_.data();
  sigmoidInPlace(gates, 2 * kHidden);
  tanhInPlace(gates + 2 * kHidden, kHidden);
  sigmoidInPlace(gates + 3 * kHidden, kHidden);
  std::array<float, kHidden> newH, newC;
  for (int j = 0; j < kHidden; ++j) {
    const auto u = static_cast<std::size_t>(j);
    // c' = f·c + i·g, with the gates sliced by kHidden offsets: i at 0, f at kHidden, g at
    // 2·kHidden, o at 3·kHidden.
    newC[u] = gates[u + kHidden] * c_[u] + gates[u] * gates[u + 2 * kHidden];
  }
  // h' = o·tanh(c'), completed in the loop below.
  newH = newC;
  tanhInPlace(newH.data(), kHidden);
  float logit = outBias_;
  for (int j = 0; j < kHidden; ++j) {
    const auto u = static_cast<std::size_t>(j);
    newH[u] *= gates[u + 3 * kHidden];
    // The output applies ReLU to h' before the dot product with outW_, while h_ keeps h' without
    // the ReLU.
    logit += outW_[u] * (newH[u] > 0.0f ? newH[u] : 0.0f);
  }
  const float p = sigmoid(logit);
  // Checked after computing but before committing, so a non-finite step changes nothing.
  if (!std::isfinite(logit)) return false;
  for (int j = 0; j < kHidden; ++j) {
    if (!std::isfinite(newC[static_cast<std::size_t>(j)])) return false;
  }
  h_ = newH;
  c_ = newC;
  probability = p;
  return true;
}

}  // namespace velquarin::whisper
