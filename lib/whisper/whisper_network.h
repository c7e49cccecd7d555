// Whisper's encoder and decoder over a loaded model. The encoder turns a window
// of log-mel frames into audio features and the cross-attention keys and values
// of every decoder layer; the decoder runs a batch of tokens, each at its own
// position of its own key/value cache, and gives the logits of chosen rows.
#pragma once

#include "whisper/log_mel.h"
#include "compute/thread_pool.h"
#include "compute/vector_kernels.h"
#include "whisper/whisper_model.h"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace velquarin::whisper {

struct EncoderOutput {
  int32_t nCtx = 0;
  std::vector<float> features;  // nCtx x S, after the final norm
  // Per decoder layer, in f16 (half the memory; every decoder step reads
  // them), each head's nCtx positions of d values together: keys scaled by
  // d^-1/4, values with their bias.
  std::vector<std::vector<uint16_t>> crossKey;
  std::vector<std::vector<uint16_t>> crossValue;
};

// Self-attention keys and values of one decoded sequence, per layer
// `capacity` positions x S. It grows with the positions decoded (a phrase
// needs a few dozen of the model's 448), so its memory follows the text.
struct KvCache {
  int32_t length = 0;
  int32_t capacity = 0;
  std::vector<float> key;
  std::vector<float> value;

  // Forgets the positions and keeps the memory.
  void reset(const WhisperHparams& hparams);
  // Makes room for `positions` positions per layer, keeping what is held.
  void reserve(int32_t positions, const WhisperHparams& hparams);
  // Copies the first `length` positions of every layer of `other`.
  void copyFrom(const KvCache& other, const WhisperHparams& hparams);

  float* keyAt(int64_t layer, int64_t position, int64_t state) {
    return key.data() + (layer * capacity + position) * state;
  }
  float* valueAt(int64_t layer, int64_t position, int64_t state) {
    return value.data() + (layer * capacity + position) * state;
  }
};

struct DecodeRow {
  int32_t token = 0;
  int32_t position = 0;
  KvCache* cache = nullptr;
  bool wantLogits = false;
};

class WhisperNetwork {
 public:
  explicit WhisperNetwork(const WhisperModel& model) : model_(model) {}
  WhisperNetwork(const WhisperNetwork&) = delete;
  WhisperNetwork& operator=(const WhisperNetwork&) = delete;

  // Encodes the 2 * nCtx mel frames from `seek`. Returns false when `aborted`
  // answers true (checked between layers).
  bool encode(const LogMel& mel, int32_t seek, int32_t nCtx, compute::ThreadPool& pool,
              const std::function<bool()>& aborted, EncoderOutput& out);

  // Runs the rows (all of them see the keys and values the batch appends, so a
  // prompt can go in one batch); `logits` receives n_vocab values for each row
  // with wantLogits, in row order.
  void decode(const std::vector<DecodeRow>& rows, const EncoderOutput& encoded, compute::ThreadPool& pool,
              std::vector<float>& logits);

 private:
  // What one thread's parts of a stage read: the layer norm of the rows,
  // made by each thread for itself, and the stage's products made ready over
  // it. Every thread makes the same bits.
  struct alignas(64) ThreadInputs {
    std::vector<float> norm;
    compute::ProductGroup products;
  };
  // The decoder's working rows and its step's stages, kept between calls (a
  // call runs per token).
  struct DecodeBuffers {
    // x: the rows' residual stream, which the output projections add into as
    // they make their rows; made: those projections' results.
    std::vector<float> x, made, q, k, v, attn, hidden;
    void resize(int64_t rows, int64_t state, int threads);

    const std::vector<DecodeRow>* rows = nullptr;
    const EncoderOutput* encoded = nullptr;
    std::vector<float>* logits = nullptr;
    float scale = 1.0f;
    std::vector<ThreadInputs> threads;  // one per pool thread
    // Parts of each head's projections made, per layer and attention (self,
    // then cross), set to zero before a step.
    std::unique_ptr<std::atomic<int>[]> headParts;
    size_t headCounters = 0;
    std::vector<compute::ThreadPool::Stage> stages;
  };

  // A stage's set-up, on each thread that runs its parts: the layer norm of
  // every row of x into that thread's `norm`, and its products made ready.
  ThreadInputs& normRows(const std::vector<float>& weight, const std::vector<float>& bias);
  void prepare(ThreadInputs& in, std::initializer_list<compute::MatVecJob> jobs);
  ThreadInputs& mine() { return buffers_.threads[static_cast<size_t>(compute::ThreadPool::currentThread())]; }
  std::atomic<int>& headCounter(size_t layer, bool cross, int64_t head);
  // One part of the projections a head's attention reads; whoever makes the
  // last part of a head runs its attention.
  void selfAttentionPart(size_t layer, int64_t part);
  void crossAttentionPart(size_t layer, int64_t part);

  const WhisperModel& model_;
  DecodeBuffers buffers_;
};

// GELU in its tanh form, or with `exact` its erf form, split over the pool.
void geluParallel(float* x, int64_t n, compute::ThreadPool& pool, bool exact = false);

}  // namespace velquarin::whisper
