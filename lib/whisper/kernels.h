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
// - conv1d: 1-D convolution (im2col + the small product above).
// - activations: ReLU, sigmoid, tanh, GELU (tanh form), softmax, layer norm.
#pragma once

#include "whisper/cpu_features.h"

#include <cstddef>
#include <cstdint>

namespace velquarin::whisper {

// True when the AVX2+FMA kernels run (they can be switched off for tests).
bool vectorKernelsEnabled();
void setVectorKernelsEnabled(bool enabled);

void setBlasThreads(int threads);

// C[M x N] = alpha * op(A) * op(B) + beta * C, row-major, leading dimensions as BLAS.
void sgemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);
// y = alpha * op(A) * x + beta * y with A of m x n (row-major).
void sgemv(bool transA, int m, int n, float alpha, const float* a, int lda, const float* x, float beta,
           float* y);

// y[r] = dot(W[r, :], x) (+ bias[r] when bias is not null); W is rows x cols.
void matVec(const float* w, std::size_t rows, std::size_t cols, const float* x, const float* bias, float* y);

// For each of n input vectors X[j] (contiguous, cols long, j < n <= 4):
// Y[j][r] = dot(W[r, :], X[j]) (+ bias[r]). Reads each weight once for all n.
void matMulSmall(const float* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n,
                 const float* bias, float* y);
// The same with f16 weights (IEEE binary16 bits), widened on load.
void matMulSmall(const std::uint16_t* w, std::size_t rows, std::size_t cols, const float* x, std::size_t n,
                 const float* bias, float* y);

// out[Cout x Lout] = conv(in[Cin x L]) with weights [Cout][Cin][kernel] and
// optional bias, zero padding `pad` at both ends, stride >= 1.
// Lout = (L + 2 pad - kernel) / stride + 1. `scratch` holds
// conv1dScratchSize(...) floats. Weights f32 or f16.
std::size_t conv1dOutputLength(std::size_t length, std::size_t kernel, std::size_t stride, std::size_t pad);
std::size_t conv1dScratchSize(std::size_t inChannels, std::size_t length, std::size_t kernel, std::size_t stride,
                              std::size_t pad);
void conv1d(const float* in, std::size_t inChannels, std::size_t length, const float* weights,
            const float* bias, std::size_t outChannels, std::size_t kernel, std::size_t stride,
            std::size_t pad, float* out, float* scratch);
void conv1d(const float* in, std::size_t inChannels, std::size_t length, const std::uint16_t* weights,
            const float* bias, std::size_t outChannels, std::size_t kernel, std::size_t stride,
            std::size_t pad, float* out, float* scratch);

void reluInPlace(float* x, std::size_t n);
void sigmoidInPlace(float* x, std::size_t n);
void tanhInPlace(float* x, std::size_t n);
void geluInPlace(float* x, std::size_t n);
float sigmoid(float x);
// Softmax over n values in place (max-subtracted).
void softmaxInPlace(float* x, std::size_t n);
// (x - mean) / sqrt(var + eps) * weight + bias over n values in place.
void layerNormInPlace(float* x, std::size_t n, const float* weight, const float* bias, float eps = 1e-5f);

}  // namespace velquarin::whisper
