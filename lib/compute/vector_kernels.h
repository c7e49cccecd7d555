// Matrix-vector products over weights kept in their file type (f32, f16 or
// quantised blocks), for the decoder, whose steps are bound by how many bytes
// of weights they read. The AVX2/FMA/F16C forms are chosen at run time from
// what the processor reports.
#pragma once

#include "compute/quantized_dot.h"
#include "compute/tensor_types.h"
#include "compute/thread_pool.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquarin::compute {

// A row-major matrix of `rows` rows of `cols` values in its stored type.
struct WeightMatrix {
  TensorType type = TensorType::F32;
  int64_t rows = 0;
  int64_t cols = 0;
  const uint8_t* data = nullptr;
  size_t rowBytes = 0;
  // I8 only: row r holds q / scales[r]. Products divide each row's integer
  // dot by it, in f32, so no activation is ever rounded to fewer bits.
  const float* scales = nullptr;
  // Q4_0 and Q5_0 only: the rows are in the paired layout (quantized_dot.h).
  bool paired = false;
};

// Row r of `w` as f32 values (cols of them): the embedding of a token.
void weightRowToF32(const WeightMatrix& w, int64_t r, float* out);

// Applied in place to n results of a product, by the thread that made them
// (an activation fused with the product saves a pass over the pool).
using ResultsActivation = void (*)(float* values, int64_t n);

// y[b * rows + r] = dot(row r, x + b * cols) (+ bias[r]) for b < batch, then
// `activation` when given. Rows are split over the pool's threads.
void matVec(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, ThreadPool& pool,
            ResultsActivation activation = nullptr);

// Several products with the same batch in one pass over the pool (the query,
// key and value projections of a layer), so the threads are woken once.
struct MatVecJob {
  const WeightMatrix* w;
  const float* x;
  float* y;
  const float* bias;
  ResultsActivation activation = nullptr;
  // When set, each result is also added into addTo at the same place (a
  // residual connection), by the thread that made it.
  float* addTo = nullptr;
};
void matVecGroup(const MatVecJob* jobs, int nJobs, int batch, ThreadPool& pool);

// A product's activations made ready: their 8-bit blocks and, for paired
// weights, what the paired kernel takes of them.
struct ProductStorage {
  std::vector<Q8Block> blocks;
  std::vector<PairInputs> pairs;
};

// Products over the same batch made ready once (for quantised weights, their
// activations made into 8-bit blocks), then run in parts by whichever threads
// take them. Their weight rows are numbered end to end in blocks of
// `blockRows` rows.
class ProductGroup {
 public:
  // Rows of a block of `w`: 16, or a multiple of 16 that makes at least
  // 32 KiB of weights, so that a part of a product is never so short that
  // taking it costs more than making it.
  static int64_t blockRows(const WeightMatrix& w);
  static int64_t blocksOf(const WeightMatrix& w) { return (w.rows + blockRows(w) - 1) / blockRows(w); }

  // Reads the inputs, so it runs once they are made and before any part.
  void prepare(const MatVecJob* jobs, int nJobs, int batch);
  int64_t blocks() const { return firstBlock_.back(); }
  // Blocks [begin, end) of the products end to end.
  void run(int64_t begin, int64_t end) const;
  // Rows [rowBegin, rowEnd) of product `job` (its activation included).
  void runRows(int job, int64_t rowBegin, int64_t rowEnd) const;

 private:
  std::vector<MatVecJob> jobs_;
  std::vector<const Q8Block*> blocks_;
  std::vector<const PairInputs*> pairs_;
  std::vector<ProductStorage> storage_;
  std::vector<int64_t> firstBlock_{0};
  int batch_ = 0;
};

// Asks for the first bytes of rows [rowBegin, rowEnd) of `w`, at most
// `budget` of them (less what is asked for here), ahead of a product that
// reads them: a thread that waits for a stage to end warms its part of the
// next one.
void warmRows(const WeightMatrix& w, int64_t rowBegin, int64_t rowEnd, size_t& budget);
// The budget a thread warms of its next part: about what its core streams
// while a stage's last parts are made.
inline constexpr size_t kWarmBytes = 64 * 1024;

// The same over one range of rows, on the calling thread (tests and callers
// that split the work themselves).
void matVecRows(const WeightMatrix& w, const float* x, int batch, float* y, const float* bias, int64_t rowBegin,
                int64_t rowEnd);

float dotF32(const float* a, const float* b, int64_t n);
// dot(f16 values, x) and y += a * (f16 values), for attention over f16 keys and values.
float dotF16(const uint16_t* halves, const float* x, int64_t n);
void addScaledF16(float a, const uint16_t* halves, float* y, int64_t n);

// One attention head: out[0..d) = sum over j < n of softmax_j(dot(q, key_j)) *
// value_j, where key_j and value_j are the d values at keys + j * stride and
// values + j * stride. `scores` holds n floats. f16 keys and values (the
// cross-attention's, one head's positions stored together) or f32 ones (the
// self-attention cache).
void attendHead(const float* q, const uint16_t* keys, const uint16_t* values, int64_t n, int64_t stride, int64_t d,
                float* scores, float* out);
void attendHead(const float* q, const float* keys, const float* values, int64_t n, int64_t stride, int64_t d,
                float* scores, float* out);

// True when the vector forms are in use.
bool vectorKernelsAvailable();

}  // namespace velquarin::compute
