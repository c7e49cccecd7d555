// The encoder's large products: C = alpha * A * W^T (+ beta * C) (+ bias),
// then GELU in its tanh form when asked, with the weights W in their stored
// type (f32, f16, a quantised type or int8 rows with their scales) and f32
// arithmetic throughout.
//
// The activations A (m x k) are packed once per product into blocks of rows
// that every thread then reads; each call takes a range of W's rows and
// widens them, one panel and one part of the inner dimension at a time,
// straight into the order the kernel streams them, in the calling thread's
// own scratch (never a whole matrix). The kernel keeps a block of C in
// registers and applies alpha, beta, bias and GELU as it stores it.
// AVX-512, AVX2+FMA or portable, chosen at run time with the same switches as
// the other kernels (kernels.h); the packed activations remember the choice,
// so one product never mixes forms.
#pragma once

#include "compute/tensor_types.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velquarin::compute {

class PackedActivations {
 public:
  // Room for m x k activations, in the layout of the kernel the processor
  // and the switches allow right now; the contents stay undefined until
  // every block is packed. Keeps its memory when it shrinks.
  void reset(std::int64_t m, std::int64_t k);
  // Packs row blocks [begin, end) of A (rows lda apart); different threads
  // may pack different blocks.
  void pack(const float* a, std::int64_t lda, std::int64_t begin, std::int64_t end);
  // Gives the memory back.
  void release();

  std::int64_t rows() const { return m_; }
  std::int64_t cols() const { return k_; }
  std::int64_t blocks() const { return (m_ + blockRows_ - 1) / blockRows_; }
  // Weight rows the kernel takes at once: a range of rows that is a multiple
  // of it wastes no work.
  std::int64_t panelWidth() const { return panelWidth_; }

 private:
  struct Free {
    void operator()(float* p) const;
  };
  friend struct WeightGemmAccess;
  int kernel_ = 0;
  std::int64_t m_ = 0, k_ = 0, blockRows_ = 1, panelWidth_ = 1;
  std::size_t capacity_ = 0;
  std::unique_ptr<float[], Free> data_;
};

struct WeightProductOptions {
  float alpha = 1.0f;
  // 0: C is only written, never read.
  float beta = 0.0f;
  const float* bias = nullptr;  // rows values, or null
  bool gelu = false;            // tanh form, after the bias
  // I8 weights: row j's values are its integers divided by rowScales[j].
  const float* rowScales = nullptr;
};

// For weight rows [0, rows) at w (rowBytes apart, a.cols() values each of
// `type`; for a quantised type a.cols() is a whole number of blocks):
//   c[i][j] = alpha * sum_k a[i][k] * w[j][k] + beta * c[i][j] + bias[j]
// for i < a.rows(), j < rows, c's rows ldc apart; then GELU when asked.
void multiplyWeightRows(const PackedActivations& a, TensorType type, const std::uint8_t* w, std::size_t rowBytes,
                        std::int64_t rows, const WeightProductOptions& options, float* c, std::int64_t ldc);

}  // namespace velquarin::compute
