/*
 * Loads a Silero voice-activity model from a ggml-style file and scores 512-sample chunks with it.
 * load checks every header field and tensor shape against the one layout this class runs and reads
 * each named tensor once into its target. It then repacks the convolution and LSTM weights into
 * f16 panel matrices and sizes every scratch buffer, so scoreChunk allocates nothing. scoreChunk
 * goes from samples to STFT magnitudes, through four convolutions computed tap by tap, into one
 * LSTM step whose h and c persist between calls until resetState clears them. A chunk's state
 * update is committed only after its outputs are checked to be finite.
 */
#include "vad/silero_vad.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "compute/kernels.h"
#include "whisper/model_file.h"
#include "compute/tensor_types.h"

namespace velquarin::vad {

using whisper::ByteReader;
using whisper::ModelFile;
using whisper::readMagic;
using whisper::readTensorRecord;
using whisper::TensorRecord;
using whisper::tensorToF32;

namespace {

// Reflection padding on each side of the window; 512 + 2 * 64 gives the 640 samples the STFT
// frames cover.
constexpr int kPad = 64;
constexpr int kPadded = SileroVad::kWindow + 2 * kPad;  // 640
constexpr int kFft = 256;
constexpr int kHop = 128;
constexpr int kBins = kFft / 2 + 1;                   // 129
// Frames start at 0, 128, 256 and 384, so the last one ends exactly at sample 640: (640 - 256) /
// 128 + 1 = 4.
constexpr int kFrames = (kPadded - kFft) / kHop + 1;  // 4

// Channels in and out of one convolution layer; the kernel width is checked to be 3 separately.
struct ConvShape {
  int in, out;
};
// The channel plan every supported file declares and the network is built for.
constexpr ConvShape kConvs[4] = {{129, 128}, {128, 64}, {64, 64}, {64, 128}};

}  // namespace

// Only the FFT is built here; weights and buffers are filled in by load, which calls this private
// constructor.
SileroVad::SileroVad() : fft_(kFft) {}

std::unique_ptr<SileroVad> SileroVad::load(const std::filesystem::path& path, std::string& error) {
  auto file = ModelFile::open(path, error);
  if (!file) return nullptr;
  ByteReader in = file->reader();
  if (!readMagic(in, error)) return nullptr;

  // Returns null so that each truncated read can be a one-line return naming its field in the
  // message.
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
  // Created before the tensors are read because several tensors are decoded straight into its
  // members.
  std::unique_ptr<SileroVad> vad(new SileroVad());
  std::int32_t numbers[5];  // version x3, window, context
  if (!in.readI32Array(numbers, 5)) return shortHeader("version");
  vad->version_ = {numbers[0], numbers[1], numbers[2]};
  // The window must equal kWindow because every buffer size and the padding arithmetic assume 512
  // samples.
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
  // Each of the four layer records is three integers (in channels, out channels, kernel width) and
  // must match kConvs exactly.
  for (int i = 0; i < 4; ++i) {
    std::int32_t shape[3];
    if (!in.readI32Array(shape, 3)) return shortHeader("encoder shapes");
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

  // Ties a tensor name to the shape it must have and the vector that receives its f32 values;
  // weights repacked later land in locals, while biases and the output weights go straight into
  // the object.
  struct Expected {
    const char* name;
    std::initializer_list<std::int64_t> shape;
    std::vector<float>* target;
  };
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
  // Tensors may come in any order; seen rejects a second copy of a name, and its final size
  // against expected shows whether any is missing.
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
    // A wrong shape is fatal before any data is converted, so every target vector below has
    // exactly the size the expected shape declares.
    if (!tensor.hasShape(match->shape)) {
      error = "tensor '" + tensor.name + "' has shape [" + std::to_string(tensor.ne[0]) + ", " +
              std::to_string(tensor.ne[1]) + ", " + std::to_string(tensor.ne[2]) + ", " + std::to_string(tensor.ne[3]) +
              "], which does not match the model";
      return nullptr;
    }
    match->target->resize(static_cast<std::size_t>(tensor.elements()));
    tensorToF32(tensor, match->target->data());
  }
  // Equal counts mean every expected tensor arrived, because seen can only hold names taken from
  // expected.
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
  std::vector<float> lstmW(4 * kHidden * 2 * kHidden);
  // The two LSTM biases are always added together, so they are pre-summed into one bias per gate
  // row.
  vad->lstmBias_.resize(4 * kHidden);
  // Row r of the packed matrix holds 128 input weights then 128 hidden weights, matching
  // lstmInput_, which holds layer 3's output followed by h; for r = 5, W_ih[5] fills columns
  // 0..127 and W_hh[5] columns 128..255.
  for (std::size_t r = 0; r < 4 * kHidden; ++r) {
    std::copy_n(weightIh.data() + r * kHidden, kHidden, lstmW.data() + r * 2 * kHidden);
    std::copy_n(weightHh.data() + r * kHidden, kHidden, lstmW.data() + r * 2 * kHidden + kHidden);
    vad->lstmBias_[r] = biasIh[r] + biasHh[r];
  }
  // The packed matrix is 512 rows by 256 columns; the f32 copy is needed only until this
  // conversion.
  vad->lstm_ = compute::PanelMatrix<std::uint16_t>(lstmW.data(), 4 * kHidden, 2 * kHidden);
  vad->outBias_ = outBias[0];
  // A row-major [out][taps * in] matrix of the taps first..first+taps-1 of
  // weights [out][in][3], tap-major.
  auto tapMajor = [](const std::vector<float>& w, ConvShape shape, int first, int taps) {
    std::vector<float> rows(static_cast<std::size_t>(shape.out * taps * shape.in));
    for (int o = 0; o < shape.out; ++o) {
      for (int t = 0; t < taps; ++t) {
        for (int c = 0; c < shape.in; ++c) {
          rows[static_cast<std::size_t>((o * taps + t) * shape.in + c)] =
              w[static_cast<std::size_t>((o * shape.in + c) * 3 + first + t)];
        }
      }
    }
    return compute::PanelMatrix<std::uint16_t>(rows.data(), static_cast<std::size_t>(shape.out),
                                               static_cast<std::size_t>(taps * shape.in));
  };
  // Layers 0 and 1 keep all three taps, so columns t * in to (t + 1) * in of their matrices are
  // tap t, which the column ranges in scoreChunk rely on.
  vad->conv0_ = tapMajor(conv0W, kConvs[0], 0, 3);
  vad->conv1_ = tapMajor(conv1W, kConvs[1], 0, 3);
  // Layer 2 keeps file taps 1 and 2 as its columns 0..63 and 64..127; layer 3 keeps only tap 1 as
  // columns 0..63.
  vad->conv2_ = tapMajor(conv2W, kConvs[2], 1, 2);
  vad->conv3_ = tapMajor(conv3W, kConvs[3], 1, 1);

  // Periodic Hann window: dividing by kFft rather than kFft - 1 gives 0 at n = 0 and exactly 1 at
  // n = 128.
  for (int n = 0; n < kFft; ++n) {
    vad->window_[static_cast<std::size_t>(n)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFft));
  }
  vad->padded_.resize(kPadded);
  vad->frame_.resize(kFrames * kFft);
  vad->spectrum_.resize(kFrames * kBins);
  vad->conv0Out_.resize(kFrames * 128);
  vad->conv1Out_.resize(2 * 64);
  vad->conv2Out_.resize(64);
  // Four kFft blocks of scratch, passed to the four-frame magnitude call.
  vad->fftScratch_.resize(4 * kFft);
  // Starts from the zero state that resetState also produces.
  vad->resetState();
  return vad;
}

// Zeroing h and c makes the next chunk score as the first of a new stream.
void SileroVad::resetState() {
  h_.fill(0.0f);
  c_.fill(0.0f);
}

bool SileroVad::scoreChunk(const float* chunk, float& probability) {
  // A NaN or infinity (a broken capture) cannot be scored and must not reach
  // the carried state, which it would poison for every later chunk.
  for (int i = 0; i < kWindow; ++i) {
    // Checked before anything is written, so a rejected chunk leaves the carried state unchanged.
    if (!std::isfinite(chunk[i])) return false;
  }
  // Reflection without repeating the edge sample.
  float* padded = padded_.data();
  // Left reflection: padded[0] = chunk[64] down to padded[63] = chunk[1], so chunk[0] appears only
  // once, at padded[64].
  for (int k = 0; k < kPad; ++k) padded[k] = chunk[kPad - k];
  std::copy_n(chunk, kWindow, padded + kPad);
  // Right reflection: padded[576] = chunk[510] down to padded[639] = chunk[447]; chunk[511] is not
  // repeated.
  for (int k = 0; k < kPad; ++k) padded[kPad + kWindow + k] = chunk[kWindow - 2 - k];

  const float* frames[kFrames];
  float* magnitudes[kFrames];
  // Each frame is a windowed copy starting at f * 128 in the padded signal, and its 129 magnitudes
  // get their own row of spectrum_, so the spectrum is frame-major with stride kBins.
  for (int f = 0; f < kFrames; ++f) {
    float* frame = frame_.data() + f * kFft;
    const float* start = padded + f * kHop;
    for (int n = 0; n < kFft; ++n) frame[n] = start[n] * window_[static_cast<std::size_t>(n)];
    frames[f] = frame;
    magnitudes[f] = spectrum_.data() + f * kBins;
  }
  fft_.magnitudes4(frames, magnitudes, fftScratch_.data());

  // Kernel 3, padding 1: tap t of output p reads input position
  // p * stride + t - 1, and a tap that would read the padding is left out.
  // Layer 0 (stride 1): tap 1 for all four outputs, tap 0 for outputs 1..3
  // (frames 0..2), tap 2 for outputs 0..2 (frames 1..3).
  const float* spectrum = spectrum_.data();
  float* out0 = conv0Out_.data();
  // Columns kBins to 2 * kBins are tap 1 of the tap-major matrix; this first product seeds all
  // four outputs with the bias, and the later products accumulate onto them.
  compute::panelProduct(conv0_, kBins, 2 * kBins, spectrum, kBins, 4, compute::PanelStart::Bias, conv0B_.data(), false,
                        out0);
  // Tap 0 (columns 0 to kBins) of frames 0..2 is added into outputs 1..3, which start 128 floats
  // into out0.
  compute::panelProduct(conv0_, 0, kBins, spectrum, kBins, 3, compute::PanelStart::Accumulate, nullptr, false,
                        out0 + 128);
  // Tap 2 reads frames 1..3 (spectrum + kBins) into outputs 0..2, which receive their last term
  // here under the flag every layer sets on its final product.
  compute::panelProduct(conv0_, 2 * kBins, 3 * kBins, spectrum + kBins, kBins, 3, compute::PanelStart::Accumulate,
                        nullptr, true, out0);
  // Output 3 gets no tap-2 term, so the product above does not reach it and its ReLU is applied
  // directly to its 128 values.
  compute::reluInPlace(out0 + 3 * 128, 128);
  // Layer 1 (stride 2, outputs 0 and 1): tap 1 reads positions 0 and 2, tap 0
  // position 1 for output 1 only, tap 2 positions 1 and 3.
  float* out1 = conv1Out_.data();
  // Layer 1 tap 1 (columns 128..255) reads input positions 0 and 2, which lie 256 floats apart in
  // out0, and seeds both outputs with the bias.
  compute::panelProduct(conv1_, 128, 256, out0, 2 * 128, 2, compute::PanelStart::Bias, conv1B_.data(), false, out1);
  // Tap 0 serves only output 1, from input position 1 at out0 + 128; output 0's tap 0 would read
  // padding.
  compute::panelProduct(conv1_, 0, 128, out0 + 128, 2 * 128, 1, compute::PanelStart::Accumulate, nullptr, false,
                        out1 + 64);
  // Tap 2 reads positions 1 and 3, again from out0 + 128 at stride 256, completing both outputs.
  compute::panelProduct(conv1_, 256, 384, out0 + 128, 2 * 128, 2, compute::PanelStart::Accumulate, nullptr, true, out1);
  // Layer 2: its one output reads (pad, x0, x1); layer 3: (pad, x, pad).
  compute::panelProduct(conv2_, 0, 128, out1, 128, 1, compute::PanelStart::Bias, conv2B_.data(), true,
                        conv2Out_.data());
  // Layer 2's one product above covers both of its kept taps because x0 and x1 sit back to back in
  // conv1Out_, matching columns 0..127 of conv2_; layer 3's 128 outputs land in the first half of
  // lstmInput_.
  compute::panelProduct(conv3_, 0, 64, conv2Out_.data(), 64, 1, compute::PanelStart::Bias, conv3B_.data(), true,
                        lstmInput_.data());

  // h from the previous chunk fills the second half, so one product with the packed [W_ih | W_hh]
  // matrix yields W_ih x + W_hh h + bias for all 512 gate rows.
  std::copy(h_.begin(), h_.end(), lstmInput_.begin() + kHidden);
  compute::panelProduct(lstm_, 0, 2 * kHidden, lstmInput_.data(), 2 * kHidden, 1, compute::PanelStart::Bias,
                        lstmBias_.data(), false, gates_.data());

  // Gates i, f, g, o: sigmoid on i and f (contiguous), tanh on g, sigmoid on o.
  float* gates = gates_.data();
  compute::sigmoidInPlace(gates, 2 * kHidden);
  compute::tanhInPlace(gates + 2 * kHidden, kHidden);
  compute::sigmoidInPlace(gates + 3 * kHidden, kHidden);
  std::array<float, kHidden> newH, newC;
  for (int j = 0; j < kHidden; ++j) {
    const auto u = static_cast<std::size_t>(j);
    // c' = f * c + i * g, with i at offset 0, f at 128 and g at 256; it goes into newC rather than
    // c_ so that a failed chunk can discard it.
    newC[u] = gates[u + kHidden] * c_[u] + gates[u] * gates[u + 2 * kHidden];
  }
  // h' = o * tanh(c'): tanh is applied to a copy of newC, which the next loop scales by the o
  // gate.
  newH = newC;
  compute::tanhInPlace(newH.data(), kHidden);
  float logit = outBias_;
  for (int j = 0; j < kHidden; ++j) {
    const auto u = static_cast<std::size_t>(j);
    newH[u] *= gates[u + 3 * kHidden];
    // The ReLU feeds only the projection; the carried h keeps its negative values.
    logit += outW_[u] * (newH[u] > 0.0f ? newH[u] : 0.0f);
  }
  const float p = compute::sigmoid(logit);
  // These checks come after the sigmoid but before any state changes, so a non-finite logit or
  // cell value returns false with h_, c_ and probability untouched.
  if (!std::isfinite(logit)) return false;
  for (int j = 0; j < kHidden; ++j) {
    if (!std::isfinite(newC[static_cast<std::size_t>(j)])) return false;
  }
  h_ = newH;
  c_ = newC;
  probability = p;
  return true;
}

}  // namespace velquarin::vad
