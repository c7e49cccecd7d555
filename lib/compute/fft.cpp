#include "compute/fft.h"

#include <immintrin.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace velquarin::compute {
namespace {

std::complex<float> root(std::size_t t, std::size_t n) {
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(t) / static_cast<double>(n);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// Plain complex product: the operator of std::complex also handles NaN and
// infinity cases the transforms never need, at a cost in the inner loops.
inline std::complex<float> mul(std::complex<float> a, std::complex<float> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

ComplexFft::ComplexFft(std::size_t n) : n_(n) {
  if (n == 0) throw std::invalid_argument("FFT size must be positive");
  std::size_t rest = n;
  for (std::size_t f : {4u, 2u, 3u, 5u}) {
    while (rest % f == 0) {
      factors_.push_back(f);
      rest /= f;
    }
  }
  for (std::size_t f = 7; f * f <= rest; f += 2) {
    while (rest % f == 0) {
      factors_.push_back(f);
      rest /= f;
    }
  }
  if (rest > 1) factors_.push_back(rest);
  roots_.resize(n);
  for (std::size_t t = 0; t < n; ++t) roots_[t] = root(t, n);
  if (n > 1 && (n & (n - 1)) == 0) {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    bitReverse_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t reversed = 0;
      for (std::size_t b = 0; b < bits; ++b) reversed |= ((i >> b) & 1u) << (bits - 1 - b);
      bitReverse_[i] = static_cast<std::uint32_t>(reversed);
    }
  }
}

void ComplexFft::forward(const std::complex<float>* in, std::complex<float>* out) const {
  if (bitReverse_.empty()) {
    transform(in, 1, out, n_, 0);
    return;
  }
  // Powers of two: iterative radix-2 after a bit-reversed copy.
  for (std::size_t i = 0; i < n_; ++i) out[bitReverse_[i]] = in[i];
  for (std::size_t length = 2; length <= n_; length <<= 1) {
    const std::size_t half = length / 2;
    const std::size_t step = n_ / length;
    for (std::size_t start = 0; start < n_; start += length) {
      for (std::size_t j = 0; j < half; ++j) {
        const std::complex<float> u = out[start + j];
        const std::complex<float> v = mul(out[start + j + half], roots_[j * step]);
        out[start + j] = u + v;
        out[start + j + half] = u - v;
      }
    }
  }
}

// Decimation in time: the p sub-sequences in[j + p*i] are transformed into
// out[j*m .. j*m + m), then combined by p-point butterflies in place.
void ComplexFft::transform(const std::complex<float>* in, std::size_t stride, std::complex<float>* out, std::size_t n,
                           std::size_t factorIndex) const {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const std::size_t p = factors_[factorIndex];
  const std::size_t m = n / p;
  if (m == 1) {
    for (std::size_t j = 0; j < p; ++j) out[j] = in[j * stride];
  } else {
    for (std::size_t j = 0; j < p; ++j) transform(in + j * stride, stride * p, out + j * m, m, factorIndex + 1);
  }

  const std::size_t step = n_ / n;  // root index of exp(-2 pi i / n)
  if (p == 2) {
    for (std::size_t k = 0; k < m; ++k) {
      const std::complex<float> a = out[k];
      const std::complex<float> b = mul(out[m + k], roots_[k * step]);
      out[k] = a + b;
      out[m + k] = a - b;
    }
    return;
  }
  if (p == 4) {
    for (std::size_t k = 0; k < m; ++k) {
      const std::complex<float> a0 = out[k];
      const std::complex<float> a1 = mul(out[m + k], roots_[k * step]);
      const std::complex<float> a2 = mul(out[2 * m + k], roots_[2 * k * step]);
      const std::complex<float> a3 = mul(out[3 * m + k], roots_[3 * k * step]);
      const std::complex<float> s02 = a0 + a2, d02 = a0 - a2;
      const std::complex<float> s13 = a1 + a3, d13 = a1 - a3;
      const std::complex<float> d13i(d13.imag(), -d13.real());  // d13 * -i
      out[k] = s02 + s13;
      out[m + k] = d02 + d13i;
      out[2 * m + k] = s02 - s13;
      out[3 * m + k] = d02 - d13i;
    }
    return;
  }
  // Generic p-point DFT per k; p is small (3, 5 or a leftover prime).
  std::complex<float> local[64];
  std::vector<std::complex<float>> heap;
  std::complex<float>* t = local;
  if (p > 64) {
    heap.resize(p);
    t = heap.data();
  }
  const std::size_t pStep = n_ / p;  // root index of exp(-2 pi i / p)
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t j = 0; j < p; ++j) t[j] = mul(out[j * m + k], roots_[(j * k * step) % n_]);
    for (std::size_t q = 0; q < p; ++q) {
      std::complex<float> sum = t[0];
      for (std::size_t j = 1; j < p; ++j) sum += mul(t[j], roots_[((j * q) % p) * pStep]);
      out[q * m + k] = sum;
    }
  }
}

RealFft::RealFft(std::size_t n) : n_(n), half_(n >= 2 && n % 2 == 0 ? n / 2 : 1) {
  if (n < 2 || n % 2 != 0) throw std::invalid_argument("real FFT size must be even");
  twiddles_.resize(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) twiddles_[k] = root(k, n);
  const std::size_t h = n / 2;
  if ((h & (h - 1)) == 0) {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < h) ++bits;
    halfBitReverse_.resize(h);
    for (std::size_t i = 0; i < h; ++i) {
      std::size_t reversed = 0;
      for (std::size_t b = 0; b < bits; ++b) reversed |= ((i >> b) & 1u) << (bits - 1 - b);
      halfBitReverse_[i] = static_cast<std::uint32_t>(reversed);
    }
  }
}

namespace {
typedef float Lanes __attribute__((vector_size(16)));

// Splits the half-size transform Z of even + i*odd samples (lanes re, im)
// into the bins of the real transforms and hands bin k of all four lanes to
// emit(k, real, imaginary).
template <class Emit>
void splitLanes(const Lanes* re, const Lanes* im, std::size_t h, const std::vector<std::complex<float>>& twiddles,
                Emit emit) {
  for (std::size_t k = 0; k <= h; ++k) {
    // k mod h and (h - k) mod h, without a division.
    const std::size_t a = k == h ? 0 : k, b = k == 0 ? 0 : h - k;
    // even = (Z[k] + conj Z[h-k]) / 2, odd = -i/2 (Z[k] - conj Z[h-k]).
    const Lanes evenR = 0.5f * (re[a] + re[b]), evenI = 0.5f * (im[a] - im[b]);
    const Lanes oddR = 0.5f * (im[a] + im[b]), oddI = -0.5f * (re[a] - re[b]);
    const float tr = twiddles[k].real(), ti = twiddles[k].imag();
    emit(k, evenR + oddR * tr - oddI * ti, evenI + oddR * ti + oddI * tr);
  }
}

}  // namespace

void RealFft::halfTransform4(const float* const in[4], float* scratch) const {
  if (halfBitReverse_.empty()) throw std::logic_error("four-lane transforms need a power-of-two half size");
  const std::size_t h = n_ / 2;
  auto* re = reinterpret_cast<Lanes*>(scratch);
  auto* im = re + h;
  // Lane f of re/im holds frame f; the pair (x[2j], x[2j+1]) is one complex
  // value. Four samples of each frame at a time, transposed to four lanes.
  std::size_t j = 0;
  for (; 2 * j + 4 <= n_; j += 2) {
    __m128 s0 = _mm_loadu_ps(in[0] + 2 * j), s1 = _mm_loadu_ps(in[1] + 2 * j);
    __m128 s2 = _mm_loadu_ps(in[2] + 2 * j), s3 = _mm_loadu_ps(in[3] + 2 * j);
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
    re[halfBitReverse_[j]] = s0;
    im[halfBitReverse_[j]] = s1;
    re[halfBitReverse_[j + 1]] = s2;
    im[halfBitReverse_[j + 1]] = s3;
  }
  for (; j < h; ++j) {
    const std::size_t r = halfBitReverse_[j];
    re[r] = Lanes{in[0][2 * j], in[1][2 * j], in[2][2 * j], in[3][2 * j]};
    im[r] = Lanes{in[0][2 * j + 1], in[1][2 * j + 1], in[2][2 * j + 1], in[3][2 * j + 1]};
  }
  // The first pass has the twiddle 1 only.
  for (std::size_t start = 0; start + 1 < h; start += 2) {
    const Lanes ur = re[start], ui = im[start], br = re[start + 1], bi = im[start + 1];
    re[start] = ur + br;
    im[start] = ui + bi;
    re[start + 1] = ur - br;
    im[start + 1] = ui - bi;
  }
  const std::vector<std::complex<float>>& roots = half_.roots();
  for (std::size_t length = 4; length <= h; length <<= 1) {
    const std::size_t half = length / 2;
    const std::size_t step = h / length;
    for (std::size_t t = 0; t < half; ++t) {
      const float wr = roots[t * step].real();
      const float wi = roots[t * step].imag();
      for (std::size_t start = t; start < h; start += length) {
        const Lanes br = re[start + half], bi = im[start + half];
        const Lanes vr = br * wr - bi * wi;
        const Lanes vi = br * wi + bi * wr;
        const Lanes ur = re[start], ui = im[start];
        re[start] = ur + vr;
        im[start] = ui + vi;
        re[start + half] = ur - vr;
        im[start + half] = ui - vi;
      }
    }
  }
}

void RealFft::forward4(const float* const in[4], std::complex<float>* const out[4], float* scratch) const {
  halfTransform4(in, scratch);
  const std::size_t h = n_ / 2;
  const auto* re = reinterpret_cast<const Lanes*>(scratch);
  splitLanes(re, re + h, h, twiddles_, [&](std::size_t k, Lanes real, Lanes imag) {
    for (int f = 0; f < 4; ++f) out[f][k] = {real[f], imag[f]};
  });
}

void RealFft::magnitudes4(const float* const in[4], float* const out[4], float* scratch) const {
  halfTransform4(in, scratch);
  const std::size_t h = n_ / 2;
  const auto* re = reinterpret_cast<const Lanes*>(scratch);
  splitLanes(re, re + h, h, twiddles_, [&](std::size_t k, Lanes real, Lanes imag) {
    const Lanes magnitude = _mm_sqrt_ps(real * real + imag * imag);
    for (int f = 0; f < 4; ++f) out[f][k] = magnitude[f];
  });
}

void RealFft::forward(const float* in, std::complex<float>* out, std::complex<float>* scratch) const {
  const std::size_t h = n_ / 2;
  std::complex<float>* packed = scratch;
  std::complex<float>* spectrum = scratch + h;
  for (std::size_t j = 0; j < h; ++j) packed[j] = {in[2 * j], in[2 * j + 1]};
  half_.forward(packed, spectrum);
  // Split the transform of even + i*odd back into the two real transforms.
  for (std::size_t k = 0; k <= h; ++k) {
    const std::complex<float> z = spectrum[k == h ? 0 : k];
    const std::complex<float> zc = std::conj(spectrum[k == 0 ? 0 : h - k]);
    const std::complex<float> even = 0.5f * (z + zc);
    const std::complex<float> diff = z - zc;
    const std::complex<float> odd(0.5f * diff.imag(), -0.5f * diff.real());  // -i/2 * diff
    out[k] = even + mul(twiddles_[k], odd);
  }
}

std::vector<std::complex<float>> RealFft::forward(const float* in) const {
  std::vector<std::complex<float>> out(bins());
  std::vector<std::complex<float>> scratch(n_);
  forward(in, out.data(), scratch.data());
  return out;
}

}  // namespace velquarin::compute
