// The Silero voice-activity network (v5/v6 layout of the ggml files), scored
// one 512-sample chunk at a time with all buffers allocated at load.
//
// Per chunk: reflect-pad by 64 at both ends (640 samples), 4 STFT frames of
// 256 with hop 128 (periodic Hann, magnitudes of 129 bins, through a real
// FFT), four conv1d+ReLU layers (129->128 s1, 128->64 s2, 64->64 s2,
// 64->128 s1; kernel 3, padding 1), an LSTM cell (gates i, f, g, o; h and c
// carried to the next chunk), then ReLU, a 128->1 projection and a sigmoid.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compute/fft.h"
#include "compute/kernels.h"

namespace velquarin::vad {

class SileroVad {
 public:
  static constexpr int kWindow = 512;
  static constexpr int kHidden = 128;

  // Null with a message in `error` when the file is missing, short, damaged
  // or not the network this class runs.
  static std::unique_ptr<SileroVad> load(const std::filesystem::path& path, std::string& error);

  // Scores one chunk of kWindow samples. On success the LSTM state moves on.
  // A chunk holding a NaN or infinity, or one whose state or probability
  // comes out non-finite, fails: false, and the state stays as it was.
  bool scoreChunk(const float* chunk, float& probability);

  void resetState();

  std::array<int, 3> version() const { return version_; }

  // The state, for tests.
  const std::array<float, kHidden>& hidden() const { return h_; }
  const std::array<float, kHidden>& cell() const { return c_; }

 private:
  SileroVad();

  std::array<int, 3> version_{};
  // Each layer is one panel matrix over its taps, tap-major (input index
  // tap * channels + channel), so that a convolution adds one tap at a time
  // for just the output positions that tap reaches. The last two layers see so
  // short an input that some taps only ever meet padding: layer 2 (length 2,
  // stride 2) keeps taps 1 and 2, layer 3 (length 1) only tap 1. Kept f16:
  // the published files store these weights so, and a panel row widened
  // once serves all the positions of a product.
  compute::PanelMatrix<std::uint16_t> conv0_, conv1_, conv2_, conv3_;
  std::vector<float> conv0B_, conv1B_, conv2B_, conv3B_;
  // 512 x 256: [W_ih | W_hh], rounded to f16 (the file has f32), which moves
  // the probabilities by well under 1e-3.
  compute::PanelMatrix<std::uint16_t> lstm_;
  std::vector<float> lstmBias_;  // b_ih + b_hh
  std::vector<float> outW_;      // 128
  float outBias_ = 0.0f;

  compute::RealFft fft_;
  std::array<float, 256> window_{};
  // Buffers reused by every chunk; the layers' outputs are position-major.
  std::vector<float> padded_, frame_, spectrum_, conv0Out_, conv1Out_, conv2Out_, fftScratch_;
  std::array<float, 2 * kHidden> lstmInput_{};  // layer 3's output, then h
  std::array<float, 4 * kHidden> gates_{};
  std::array<float, kHidden> h_{}, c_{};
};

}  // namespace velquarin::vad
