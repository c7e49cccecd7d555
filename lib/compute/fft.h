// Fast Fourier transforms of any length, planned once and then run without
// allocating: an iterative radix-2 complex FFT for powers of two, a
// mixed-radix one otherwise (factors 4, 2, 3, 5 and, for whatever remains,
// direct prime-length DFTs) and a real FFT of even length built on a
// complex FFT of half the length. Twiddles are computed in double precision.
//
// Sizes in use: 256 (the Silero STFT) and 400 (Whisper's log-mel frames).
// A plan is immutable after construction, so one plan may serve several
// threads as long as each passes its own output and scratch.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquarin::compute {

class ComplexFft {
 public:
  explicit ComplexFft(std::size_t n);  // n >= 1
  std::size_t size() const { return n_; }

  // out[k] = sum_j in[j] * exp(-2 pi i j k / n). `in` and `out` must not overlap.
  void forward(const std::complex<float>* in, std::complex<float>* out) const;

  // exp(-2 pi i t / n) for t = 0..n-1.
  const std::vector<std::complex<float>>& roots() const { return roots_; }

 private:
  void transform(const std::complex<float>* in, std::size_t stride, std::complex<float>* out, std::size_t n,
                 std::size_t factorIndex) const;

  std::size_t n_;
  std::vector<std::size_t> factors_;
  std::vector<std::complex<float>> roots_;  // exp(-2 pi i t / n), t = 0..n-1
  std::vector<std::uint32_t> bitReverse_;   // powers of two only
};

class RealFft {
 public:
  explicit RealFft(std::size_t n);  // n even, >= 2
  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }

  // The n/2 + 1 non-negative frequency bins of n real samples.
  // `scratch` holds at least n complex values.
  void forward(const float* in, std::complex<float>* out, std::complex<float>* scratch) const;

  // Convenience form that allocates its scratch.
  std::vector<std::complex<float>> forward(const float* in) const;

  // Four transforms at once, one per SIMD lane (the VAD's four STFT frames):
  // out[f] receives the bins of in[f]. Needs n/2 a power of two; `scratch`
  // holds at least 4 * n floats.
  void forward4(const float* const in[4], std::complex<float>* const out[4], float* scratch) const;
  // The same four transforms reduced to magnitudes: out[f][k] = |X_f[k]| for
  // the n/2 + 1 bins, computed four frames at a time.
  void magnitudes4(const float* const in[4], float* const out[4], float* scratch) const;

 private:
  // forward4's complex transform of half the size, one frame per lane, left
  // in `scratch` (the real lanes, then the imaginary ones).
  void halfTransform4(const float* const in[4], float* scratch) const;

  std::size_t n_;
  ComplexFft half_;
  std::vector<std::uint32_t> halfBitReverse_;
  std::vector<std::complex<float>> twiddles_;  // exp(-2 pi i k / n), k = 0..n/2
};

}  // namespace velquarin::compute
