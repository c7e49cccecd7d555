// Numeric kernels shared by the runtime's networks. All matrices are f32,
// row-major; nothing here allocates unless it says so.
//
// - sgemm / sgemv: thin wrappers over OpenBLAS cblas_sgemm / cblas_sgemv, for
//   the large products (Whisper's encoder). setBlasThreads bounds OpenBLAS.
// - matVec / matMulSmall: own vector kernels for small products on the
//   calling thread (the VAD), where a BLAS call costs more than the work;
//   f32 or f16 weights (F16C widening on load halves the bytes streamed).
//   AVX2+FMA is used when the processor reports it at run time; the portable
//   path gives the same results up to rounding.
// - PanelMatrix / panelProduct: the same small products with the weights
//   kept in the order the kernel streams them (AVX-512, AVX2 or portable,
//   chosen at run time); what the VAD runs on.
// - conv1d: 1-D convolution (im2col + the small product above).
// - activations: ReLU, sigmoid, tanh, GELU (tanh form), softmax, layer norm.
// - widenRows: rows of a weight matrix in its stored type to f32, for the
//   encoder's products, which widen a tile of weights at a time.
#pragma once

#include "compute/cpu_features.h"
#include "compute/tensor_types.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velquarin::compute {

// True when the AVX2+FMA kernels run (they can be switched off for tests).
bool vectorKernelsEnabled();
void setVectorKernelsEnabled(bool enabled);
// True when panelProduct runs its AVX-512 form (switched off, it falls back to
// AVX2); false on a processor without AVX-512F.
bool avx512KernelsEnabled();
void setAvx512KernelsEnabled(bool enabled);

void setBlasThreads(int threads);

// C[M x N] = alpha * op(A) * op(B) + beta * C, row-major, leading dimensions as BLAS.
void sgemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
           float beta, float* c, int ldc);
// y = alpha * op(A) * x + beta * y with A of m x n (row-major).
void sgemv(bool transA, int m, int n, float alpha, const float* a, int lda, const float* x, float beta, float* y);

// y[r] = dot(W[r, :], x) (+ bias[r] when bias is not null); W is rows x cols.
void matVec(const float* w, std::size_t rows, std::size_t cols, const float* x, const float* bias, float* y);

// For each of n input vectors X[j] (contiguous, cols long, j < n <= 4):
// Y[j][r] = dot(W[r, :], X[j]) (+ bias[r]). Reads each weight once for all n.
void matMulSmall(const float* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n, const float* bias,
                 float* y);
// The same with f16 weights (IEEE binary16 bits), widened on load.
void matMulSmall(const std::uint16_t* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n,
                 const float* bias, float* y);

// A weight matrix W of `outputs` x `inputs` in the layout panelProduct
// streams: the outputs in panels of kPanel, each panel input-major (the kPanel
// weights of one input side by side), the panels one after another, 64-byte
// aligned. A product then reads the weights front to back and broadcasts each
// input value against a run of outputs, so nothing is summed across lanes.
// The last panel is padded with zero weights. W is f32 or f16 (IEEE binary16
// bits, widened on load).
template <class W>
class PanelMatrix {
 public:
  static constexpr std::size_t kPanel = 64;

  PanelMatrix() = default;
  // From a row-major [outputs][inputs] f32 matrix (rounded to f16 for W = uint16_t).
  PanelMatrix(const float* rowMajor, std::size_t outputs, std::size_t inputs);

  std::size_t outputs() const { return outputs_; }
  std::size_t inputs() const { return inputs_; }
  std::size_t panels() const { return (outputs_ + kPanel - 1) / kPanel; }
  // Panel p's row for input k: kPanel weights.
  const W* row(std::size_t panel, std::size_t k) const { return data_.get() + (panel * inputs_ + k) * kPanel; }

 private:
  struct Free {
    void operator()(W* p) const;
  };
  std::size_t outputs_ = 0, inputs_ = 0;
  std::unique_ptr<W[], Free> data_;
};

// How a panelProduct result starts before the sum is added.
enum class PanelStart { Bias, Accumulate };

// For j < n, with x_j = x + j * xStride read at [0, k1 - k0) and
// k0 <= k1 <= inputs:
//   y[j * outputs + o] = start + sum over k0 <= k < k1 of W[o][k] * x_j[k - k0]
// where start is bias[o] (zero when bias is null) or, with Accumulate, the
// value already in y; with `relu` the result is clamped at zero. A product
// over part of the inputs lets a convolution add one tap at a time for just
// the positions that tap reaches.
void panelProduct(const PanelMatrix<float>& w, std::size_t k0, std::size_t k1, const float* x, std::size_t xStride,
                  std::size_t n, PanelStart start, const float* bias, bool relu, float* y);
void panelProduct(const PanelMatrix<std::uint16_t>& w, std::size_t k0, std::size_t k1, const float* x,
                  std::size_t xStride, std::size_t n, PanelStart start, const float* bias, bool relu, float* y);

// out[Cout x Lout] = conv(in[Cin x L]) with weights [Cout][Cin][kernel] and
// optional bias, zero padding `pad` at both ends, stride >= 1.
// Lout = (L + 2 pad - kernel) / stride + 1. `scratch` holds
// conv1dScratchSize(...) floats. Weights f32 or f16.
std::size_t conv1dOutputLength(std::size_t length, std::size_t kernel, std::size_t stride, std::size_t pad);
std::size_t conv1dScratchSize(std::size_t inChannels, std::size_t length, std::size_t kernel, std::size_t stride,
                              std::size_t pad);
void conv1d(const float* in, std::size_t inChannels, std::size_t length, const float* weights, const float* bias,
            std::size_t outChannels, std::size_t kernel, std::size_t stride, std::size_t pad, float* out,
            float* scratch);
void conv1d(const float* in, std::size_t inChannels, std::size_t length, const std::uint16_t* weights,
            const float* bias, std::size_t outChannels, std::size_t kernel, std::size_t stride, std::size_t pad,
            float* out, float* scratch);

// Rows [0, rows) of `cols` values each, `rowBytes` apart from `src`, to f32
// rows of `cols` values at dst; the same values as dequantizeRow, row by row.
void widenRows(TensorType type, const std::uint8_t* src, std::size_t rowBytes, std::int64_t rows, std::int64_t cols,
               float* dst);

// x[i] += bias[i] (when bias is not null), then GELU in its tanh form (when
// `gelu`), over n values; the vector form's error stays near 1e-7.
void biasGeluInPlace(float* x, const float* bias, std::size_t n, bool gelu);
// Softmax over n values in place, in the vector form when available (float
// sums; the results match softmaxInPlace to about 1e-6 relative).
void softmaxFastInPlace(float* x, std::size_t n);

void reluInPlace(float* x, std::size_t n);
void sigmoidInPlace(float* x, std::size_t n);
void tanhInPlace(float* x, std::size_t n);
void geluInPlace(float* x, std::size_t n);
float sigmoid(float x);
// Softmax over n values in place (max-subtracted).
void softmaxInPlace(float* x, std::size_t n);
// (x - mean) / sqrt(var + eps) * weight + bias over n values in place.
void layerNormInPlace(float* x, std::size_t n, const float* weight, const float* bias, float eps = 1e-5f);

}  // namespace velquarin::compute
