#include "whisper/whisper_network.h"

#include "compute/activation_kernels.h"
#include "compute/kernels.h"
#include "compute/weight_gemm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace velquarin::whisper {
namespace {

inline float gelu(float x) {
  const float y = 0.7978845608f * (x + 0.044715f * x * x * x);
  const float t = 1.0f - 2.0f / (std::exp(2.0f * y) + 1.0f);  // tanh(y) without its slow library call
  return 0.5f * x * (1.0f + t);
}

void geluValues(float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = gelu(x[i]);
}

// The decoder's GELU, fused with its first MLP product, in the vector form:
// a step makes 4 x n_state of them, and a library exponential each is a
// serial cost the products' streaming cannot hide.
void geluVector(float* x, int64_t n) { compute::biasGeluInPlace(x, nullptr, static_cast<size_t>(n), true); }

void layerNormRows(const float* in, float* out, int64_t rows, int64_t n, const std::vector<float>& weight,
                   const std::vector<float>& bias, compute::ThreadPool& pool) {
  pool.parallelFor(rows, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      float* row = out + r * n;
      if (row != in + r * n) std::memcpy(row, in + r * n, static_cast<size_t>(n) * sizeof(float));
      compute::layerNormInPlace(row, static_cast<size_t>(n), weight.data(), bias.data());
    }
  });
}

// One product of a group over the same activations A (m x k):
// C = alpha * A * W^T + beta * C, then + bias and GELU when asked. C is f32
// at `c` (leading dimension ldc) or, with `halves`, f16 there by head: the m
// rows of each `headSize` columns together (head x row x headSize).
struct Product {
  const compute::WeightMatrix* w = nullptr;
  float* c = nullptr;
  int64_t ldc = 0;
  const std::vector<float>* bias = nullptr;
  float alpha = 1.0f;
  float beta = 0.0f;
  bool gelu = false;
  uint16_t* halves = nullptr;
  int64_t headSize = 0;
};

// Rows of weights per task, about: small enough that each thread gets two
// tasks or more of a 768-row product, so that a thread the system holds up
// leaves part of its work to the others.
constexpr int64_t kTileRows = 128;

// Runs the products of a group, all over the same activations A (m x k), in
// one pass over the pool: A is packed once for all of them, then their
// weight rows, taken end to end, are cut into equal tasks, a whole number per
// thread; a task widens its rows of each product it covers, a panel at a
// time, into the thread's scratch (never a whole matrix).
void multiply(int64_t m, const float* a, int64_t lda, const Product* products, size_t nProducts, bool exactGelu,
              compute::PackedActivations& packed, compute::ThreadPool& pool) {
  packed.reset(m, products[0].w->cols);
  pool.parallelFor(packed.blocks(), [&](int64_t begin, int64_t end) { packed.pack(a, lda, begin, end); });
  int64_t total = 0;
  for (size_t i = 0; i < nProducts; ++i) total += products[i].w->rows;
  const int64_t threads = pool.threads();
  const int64_t width = packed.panelWidth();
  const int64_t perThread = std::max<int64_t>(1, (total + threads * kTileRows / 2) / (threads * kTileRows));
  const int64_t tasks = std::min<int64_t>(threads * perThread, (total + width - 1) / width);
  pool.parallelFor(tasks, [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> result;
    for (int64_t task = begin; task < end; ++task) {
      // Rows [from, to) of the products end to end, on whole panels.
      const int64_t from = total * task / tasks / width * width;
      const int64_t to = task + 1 == tasks ? total : total * (task + 1) / tasks / width * width;
      int64_t offset = 0;
      for (size_t i = 0; i < nProducts && offset < to; offset += products[i].w->rows, ++i) {
        const Product& p = products[i];
        const compute::WeightMatrix& w = *p.w;
        const int64_t n0 = std::max<int64_t>(from - offset, 0), n1 = std::min<int64_t>(to - offset, w.rows);
        if (n0 >= n1) continue;
        const int64_t rows = n1 - n0;
        float* c = p.c + n0;
        int64_t ldc = p.ldc;
        if (p.halves) {
          result.resize(static_cast<size_t>(m * rows));
          c = result.data();
          ldc = rows;
        }
        compute::WeightProductOptions options;
        options.alpha = p.alpha;
        options.beta = p.beta;
        options.bias = p.bias && !p.bias->empty() ? p.bias->data() + n0 : nullptr;
        options.gelu = p.gelu && !exactGelu;
        options.rowScales = w.scales ? w.scales + n0 : nullptr;
        compute::multiplyWeightRows(packed, w.type, w.data + static_cast<size_t>(n0) * w.rowBytes, w.rowBytes, rows,
                                    options, c, ldc);
        for (int64_t r = 0; r < m; ++r) {
          float* row = c + r * ldc;
          if (p.gelu && exactGelu) compute::geluErfInPlace(row, rows);
          if (!p.halves) continue;
          for (int64_t c0 = n0; c0 < n1;) {
            const int64_t head = c0 / p.headSize, c1 = std::min(n1, (head + 1) * p.headSize);
            compute::f32ToF16(row + (c0 - n0), p.halves + (head * m + r) * p.headSize + c0 % p.headSize,
                              static_cast<size_t>(c1 - c0));
            c0 = c1;
          }
        }
      }
    }
  });
}

// out[rows x w.rows] = in[rows x w.cols] * w^T (+ bias) (+ beta * out), GELU when asked.
void linear(const float* in, int64_t rows, const compute::WeightMatrix& w, const std::vector<float>& bias, float* out,
            compute::PackedActivations& packed, compute::ThreadPool& pool, float beta = 0.0f, bool gelu = false,
            bool exactGelu = false) {
  Product p;
  p.w = &w;
  p.c = out;
  p.ldc = w.rows;
  p.bias = &bias;
  p.beta = beta;
  p.gelu = gelu;
  multiply(rows, in, w.cols, &p, 1, exactGelu, packed, pool);
}

}  // namespace

void geluParallel(float* x, int64_t n, compute::ThreadPool& pool, bool exact) {
  const int64_t chunks = (n + 4095) / 4096;
  pool.parallelFor(chunks, [&](int64_t begin, int64_t end) {
    const int64_t stop = std::min(n, end * 4096);
    if (exact) {
      compute::geluErfInPlace(x + begin * 4096, stop - begin * 4096);
    } else {
      geluValues(x + begin * 4096, stop - begin * 4096);
    }
  });
}

void KvCache::reset(const WhisperHparams&) { length = 0; }

void KvCache::reserve(int32_t positions, const WhisperHparams& h) {
  if (positions <= capacity) return;
  const int32_t grown = std::max(positions, std::min(h.nTextCtx, std::max(2 * capacity, 32)));
  const size_t state = static_cast<size_t>(h.nTextState);
  std::vector<float> newKey(static_cast<size_t>(h.nTextLayer) * grown * state);
  std::vector<float> newValue(newKey.size());
  const size_t held = static_cast<size_t>(capacity) * state;
  for (int32_t l = 0; l < h.nTextLayer && held > 0; ++l) {
    std::memcpy(newKey.data() + l * grown * state, key.data() + l * held, held * sizeof(float));
    std::memcpy(newValue.data() + l * grown * state, value.data() + l * held, held * sizeof(float));
  }
  key.swap(newKey);
  value.swap(newValue);
  capacity = grown;
}

void KvCache::copyFrom(const KvCache& other, const WhisperHparams& h) {
  reserve(other.length, h);
  const size_t used = static_cast<size_t>(other.length) * h.nTextState;
  for (int32_t l = 0; l < h.nTextLayer; ++l) {
    std::memcpy(keyAt(l, 0, h.nTextState), other.key.data() + l * static_cast<size_t>(other.capacity) * h.nTextState,
                used * sizeof(float));
    std::memcpy(valueAt(l, 0, h.nTextState),
                other.value.data() + l * static_cast<size_t>(other.capacity) * h.nTextState, used * sizeof(float));
  }
  length = other.length;
}

void WhisperNetwork::DecodeBuffers::resize(int64_t rows, int64_t state, int threadCount) {
  const size_t n = static_cast<size_t>(rows * state);
  for (std::vector<float>* buffer : {&x, &made, &q, &k, &v, &attn}) buffer->resize(n);
  hidden.resize(4 * n);
  threads.resize(static_cast<size_t>(threadCount));
  for (ThreadInputs& in : threads) in.norm.resize(n);
}

bool WhisperNetwork::encode(const LogMel& mel, int32_t seek, int32_t nCtx, compute::ThreadPool& pool,
                            const std::function<bool()>& aborted, EncoderOutput& out) {
  const WhisperHparams& h = model_.hparams;
  const int64_t s = h.nAudioState;
  const int64_t nMels = h.nMels;
  const int64_t nFrames = 2 * static_cast<int64_t>(nCtx);
  const int64_t nHead = h.nAudioHead;
  const int64_t d = s / nHead;
  compute::setBlasThreads(1);
  // What the last encode made is rewritten here: given back first, so that it
  // is not held through this encode's own peak of memory.
  out = EncoderOutput{};

  auto frame = [&](int64_t c, int64_t i) -> float {
    const int64_t f = seek + i;
    if (i < 0 || i >= nFrames || f < 0 || f >= mel.nLen) return 0.0f;
    return mel.data[static_cast<size_t>(c * mel.nLen + f)];
  };
  std::vector<float> columns(static_cast<size_t>(nFrames * nMels * 3));
  for (int64_t i = 0; i < nFrames; ++i) {
    float* row = columns.data() + i * nMels * 3;
    for (int64_t c = 0; c < nMels; ++c) {
      for (int64_t t = 0; t < 3; ++t) row[c * 3 + t] = frame(c, i + t - 1);
    }
  }
  std::vector<float> conv1(static_cast<size_t>(nFrames * s));
  const bool exact = model_.encoderExactGelu;
  compute::PackedActivations packed;  // the activations of the product at hand, in the kernel's order
  linear(columns.data(), nFrames, model_.conv1, model_.conv1Bias, conv1.data(), packed, pool, 0.0f, true, exact);

  columns.assign(static_cast<size_t>(nCtx * s * 3), 0.0f);
  pool.parallelFor(nCtx, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      float* row = columns.data() + i * s * 3;
      for (int64_t t = 0; t < 3; ++t) {
        const int64_t src = 2 * i + t - 1;
        if (src < 0 || src >= nFrames) continue;
        const float* in = conv1.data() + src * s;
        for (int64_t c = 0; c < s; ++c) row[c * 3 + t] = in[c];
      }
    }
  });
  std::vector<float> x(static_cast<size_t>(nCtx * s));
  linear(columns.data(), nCtx, model_.conv2, model_.conv2Bias, x.data(), packed, pool, 0.0f, true, exact);
  for (int64_t i = 0; i < nCtx * s; ++i) x[static_cast<size_t>(i)] += model_.encoderPosition[static_cast<size_t>(i)];
  columns.clear();
  columns.shrink_to_fit();
  conv1.clear();
  conv1.shrink_to_fit();

  // The attention's output goes to `norm`, free from the projections to the
  // next norm. Queries, keys and values live in the MLP's hidden buffer: they
  // are dead by the time it is written, and the window's peak is 3 x S less.
  std::vector<float> norm(x.size());
  std::vector<float>& attn = norm;
  std::vector<float> hidden(static_cast<size_t>(nCtx * 4 * s));
  float* const q = hidden.data();
  float* const k = q + x.size();
  float* const v = k + x.size();
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  constexpr int64_t kQueryRows = 64;
  const int64_t queryBlocks = (nCtx + kQueryRows - 1) / kQueryRows;
  for (const EncoderLayer& layer : model_.encoder) {
    if (aborted && aborted()) return false;
    layerNormRows(x.data(), norm.data(), nCtx, s, layer.attnLnWeight, layer.attnLnBias, pool);
    const std::vector<float> noBias;
    Product qkv[3];
    qkv[0].w = &layer.query, qkv[0].c = q, qkv[0].bias = &layer.queryBias;
    qkv[1].w = &layer.key, qkv[1].c = k, qkv[1].bias = &noBias;
    qkv[2].w = &layer.value, qkv[2].c = v, qkv[2].bias = &layer.valueBias;
    for (Product& p : qkv) p.ldc = s;
    multiply(nCtx, norm.data(), s, qkv, 3, exact, packed, pool);
    // Per head and block of query rows, so that short windows still give
    // every thread its share.
    pool.parallelFor(nHead * queryBlocks, [&](int64_t begin, int64_t end) {
      thread_local std::vector<float> scores;
      scores.resize(static_cast<size_t>(kQueryRows * nCtx));
      for (int64_t job = begin; job < end; ++job) {
        const int64_t head = job / queryBlocks;
        const int64_t r0 = job % queryBlocks * kQueryRows, rows = std::min<int64_t>(kQueryRows, nCtx - r0);
        compute::sgemm(false, true, static_cast<int>(rows), nCtx, static_cast<int>(d), scale, q + r0 * s + head * d,
                       static_cast<int>(s), k + head * d, static_cast<int>(s), 0.0f, scores.data(), nCtx);
        for (int64_t r = 0; r < rows; ++r)
          compute::softmaxFastInPlace(scores.data() + r * nCtx, static_cast<size_t>(nCtx));
        compute::sgemm(false, false, static_cast<int>(rows), static_cast<int>(d), nCtx, 1.0f, scores.data(), nCtx,
                       v + head * d, static_cast<int>(s), 0.0f, attn.data() + r0 * s + head * d, static_cast<int>(s));
      }
    });
    linear(attn.data(), nCtx, layer.out, layer.outBias, x.data(), packed, pool, 1.0f);
    layerNormRows(x.data(), norm.data(), nCtx, s, layer.mlpLnWeight, layer.mlpLnBias, pool);
    linear(norm.data(), nCtx, layer.fc1, layer.fc1Bias, hidden.data(), packed, pool, 0.0f, true, exact);
    linear(hidden.data(), nCtx, layer.fc2, layer.fc2Bias, x.data(), packed, pool, 1.0f);
  }
  if (aborted && aborted()) return false;
  out.nCtx = nCtx;
  out.features.resize(x.size());
  layerNormRows(x.data(), out.features.data(), nCtx, s, model_.encoderLnWeight, model_.encoderLnBias, pool);
  // Given back before the cross keys and values are made: the peak of memory
  // is then the model, the features and those keys and values.
  for (std::vector<float>* buffer : {&x, &norm, &hidden}) std::vector<float>().swap(*buffer);
  packed.release();

  const float crossScale = std::pow(static_cast<float>(d), -0.25f);
  out.crossKey.resize(model_.decoder.size());
  out.crossValue.resize(model_.decoder.size());
  // Every decoder layer's cross keys and values in one pass, straight to f16
  // with each head's positions together, as a decoder step streams them.
  const int64_t textHeadSize = h.nTextState / h.nTextHead;
  std::vector<Product> cross(2 * model_.decoder.size());
  for (size_t l = 0; l < model_.decoder.size(); ++l) {
    const DecoderLayer& layer = model_.decoder[l];
    out.crossKey[l].resize(static_cast<size_t>(nCtx * h.nTextState));
    out.crossValue[l].resize(static_cast<size_t>(nCtx * h.nTextState));
    Product& key = cross[2 * l];
    key.w = &layer.crossKey, key.alpha = crossScale, key.halves = out.crossKey[l].data();
    key.headSize = textHeadSize;
    Product& value = cross[2 * l + 1];
    value.w = &layer.crossValue, value.bias = &layer.crossValueBias, value.halves = out.crossValue[l].data();
    value.headSize = textHeadSize;
  }
  multiply(nCtx, out.features.data(), s, cross.data(), cross.size(), exact, packed, pool);
  return true;
}

WhisperNetwork::ThreadInputs& WhisperNetwork::normRows(const std::vector<float>& weight,
                                                       const std::vector<float>& bias) {
  const DecodeBuffers& t = buffers_;
  ThreadInputs& in = mine();
  const int64_t s = model_.hparams.nTextState;
  const int64_t n = static_cast<int64_t>(t.rows->size()) * s;
  std::memcpy(in.norm.data(), t.x.data(), static_cast<size_t>(n) * sizeof(float));
  for (int64_t i = 0; i < n; i += s) {
    compute::layerNormInPlace(in.norm.data() + i, static_cast<size_t>(s), weight.data(), bias.data());
  }
  return in;
}

void WhisperNetwork::prepare(ThreadInputs& in, std::initializer_list<compute::MatVecJob> jobs) {
  in.products.prepare(jobs.begin(), static_cast<int>(jobs.size()), static_cast<int>(buffers_.rows->size()));
}

std::atomic<int>& WhisperNetwork::headCounter(size_t layer, bool cross, int64_t head) {
  const size_t at = (2 * layer + (cross ? 1 : 0)) * static_cast<size_t>(model_.hparams.nTextHead);
  return buffers_.headParts[at + static_cast<size_t>(head)];
}

void WhisperNetwork::selfAttentionPart(size_t layer, int64_t part) {
  DecodeBuffers& t = buffers_;
  const int64_t s = model_.hparams.nTextState, d = s / model_.hparams.nTextHead;
  const int64_t head = part / 3;
  mine().products.runRows(static_cast<int>(part % 3), head * d, (head + 1) * d);
  if (headCounter(layer, false, head).fetch_add(1, std::memory_order_acq_rel) + 1 < 3) return;
  // This head's query, key and value rows are all made: scale, append the
  // keys and values of every row to their caches (a prompt's rows share one),
  // then attend.
  const auto& rows = *t.rows;
  const int64_t b = static_cast<int64_t>(rows.size()), l = static_cast<int64_t>(layer), at = head * d;
  for (int64_t r = 0; r < b; ++r) {
    const DecodeRow& row = rows[static_cast<size_t>(r)];
    float* q = t.q.data() + r * s + at;
    float* k = t.k.data() + r * s + at;
    for (int64_t i = 0; i < d; ++i) q[i] *= t.scale, k[i] *= t.scale;
    std::memcpy(row.cache->keyAt(l, row.position, s) + at, k, static_cast<size_t>(d) * sizeof(float));
    std::memcpy(row.cache->valueAt(l, row.position, s) + at, t.v.data() + r * s + at,
                static_cast<size_t>(d) * sizeof(float));
  }
  thread_local std::vector<float> weights;
  for (int64_t r = 0; r < b; ++r) {
    const DecodeRow& row = rows[static_cast<size_t>(r)];
    weights.resize(static_cast<size_t>(row.position + 1));
    compute::attendHead(t.q.data() + r * s + at, row.cache->keyAt(l, 0, s) + at, row.cache->valueAt(l, 0, s) + at,
                        row.position + 1, s, d, weights.data(), t.attn.data() + r * s + at);
  }
}

void WhisperNetwork::crossAttentionPart(size_t layer, int64_t part) {
  DecodeBuffers& t = buffers_;
  const int64_t s = model_.hparams.nTextState, d = s / model_.hparams.nTextHead;
  // Each head's query rows in two halves, so the pool has twice as many parts.
  const int64_t head = part / 2, at = head * d, half = d / 2;
  mine().products.runRows(0, part % 2 == 0 ? at : at + half, part % 2 == 0 ? at + half : at + d);
  if (headCounter(layer, true, head).fetch_add(1, std::memory_order_acq_rel) + 1 < 2) return;
  const EncoderOutput& encoded = *t.encoded;
  const int64_t b = static_cast<int64_t>(t.rows->size());
  const int64_t first = head * encoded.nCtx * d;
  thread_local std::vector<float> weights;
  weights.resize(static_cast<size_t>(encoded.nCtx));
  for (int64_t r = 0; r < b; ++r) {
    float* q = t.q.data() + r * s + at;
    for (int64_t i = 0; i < d; ++i) q[i] *= t.scale;
    compute::attendHead(q, encoded.crossKey[layer].data() + first, encoded.crossValue[layer].data() + first,
                        encoded.nCtx, d, d, weights.data(), t.attn.data() + r * s + at);
  }
}

void WhisperNetwork::decode(const std::vector<DecodeRow>& rows, const EncoderOutput& encoded, compute::ThreadPool& pool,
                            std::vector<float>& logits) {
  const WhisperHparams& h = model_.hparams;
  const int64_t s = h.nTextState;
  const int64_t nHead = h.nTextHead;
  const int64_t b = static_cast<int64_t>(rows.size());

  for (const DecodeRow& row : rows) row.cache->reserve(row.position + 1, h);
  DecodeBuffers& t = buffers_;
  t.resize(b, s, pool.threads());
  t.rows = &rows;
  t.encoded = &encoded;
  t.logits = &logits;
  t.scale = std::pow(static_cast<float>(s / nHead), -0.25f);
  const size_t counters = 2 * model_.decoder.size() * static_cast<size_t>(nHead);
  if (t.headCounters != counters) {
    t.headParts = std::make_unique<std::atomic<int>[]>(counters);
    t.headCounters = counters;
  }
  for (size_t i = 0; i < counters; ++i) t.headParts[i].store(0, std::memory_order_relaxed);
  for (int64_t r = 0; r < b; ++r) {
    const DecodeRow& row = rows[static_cast<size_t>(r)];
    const compute::WeightMatrix& e = model_.tokenEmbedding;
    float* x = t.x.data() + r * s;
    compute::weightRowToF32(e, row.token, x);
    const float* position = model_.decoderPosition.data() + static_cast<size_t>(row.position) * s;
    for (int64_t i = 0; i < s; ++i) x[i] += position[i];
  }
  const int64_t nWanted = std::count_if(rows.begin(), rows.end(), [](const DecodeRow& row) { return row.wantLogits; });
  logits.resize(static_cast<size_t>(nWanted * h.nVocab));

  // A step is one sequence of stages: each layer's products, each thread
  // making the layer norm and the products' inputs it reads for itself, so no
  // thread waits for another between two products; the output projections
  // add their rows into the residual stream as they make them.
  std::vector<compute::ThreadPool::Stage>& stages = t.stages;
  stages.clear();
  const auto blocks = [](const compute::WeightMatrix& w) { return compute::ProductGroup::blocksOf(w); };
  const auto runProducts = [this](int64_t begin, int64_t end) { mine().products.run(begin, end); };
  // What each stage's parts read of the weights, for the threads that wait
  // at the stage before to ask for ahead.
  const auto warmBlocks = [](const compute::WeightMatrix& w) -> std::function<void(int64_t, int64_t)> {
    return [&w](int64_t begin, int64_t end) {
      const int64_t rows = compute::ProductGroup::blockRows(w);
      size_t budget = compute::kWarmBytes;
      compute::warmRows(w, begin * rows, std::min(w.rows, end * rows), budget);
    };
  };
  // A product whose results go into x.
  const auto residual = [this](const compute::WeightMatrix& w, const float* in, const std::vector<float>& bias) {
    DecodeBuffers& t = buffers_;
    return compute::MatVecJob{&w, in, t.made.data(), bias.data(), nullptr, t.x.data()};
  };
  const int64_t d = s / nHead;
  for (size_t l = 0; l < model_.decoder.size(); ++l) {
    const DecoderLayer& layer = model_.decoder[l];
    stages.push_back({nullptr, 3 * nHead,
                      [this, l](int64_t begin, int64_t end) {
                        for (int64_t part = begin; part < end; ++part) selfAttentionPart(l, part);
                      },
                      [&layer, d](int64_t begin, int64_t end) {
                        size_t budget = compute::kWarmBytes;
                        for (int64_t part = begin; part < end && budget > 0; ++part) {
                          const compute::WeightMatrix* w[3] = {&layer.query, &layer.key, &layer.value};
                          compute::warmRows(*w[part % 3], part / 3 * d, (part / 3 + 1) * d, budget);
                        }
                      },
                      [this, &layer] {
                        DecodeBuffers& t = buffers_;
                        ThreadInputs& in = normRows(layer.attnLnWeight, layer.attnLnBias);
                        prepare(in, {{&layer.query, in.norm.data(), t.q.data(), layer.queryBias.data()},
                                     {&layer.key, in.norm.data(), t.k.data(), nullptr},
                                     {&layer.value, in.norm.data(), t.v.data(), layer.valueBias.data()}});
                      }});
    stages.push_back({nullptr, blocks(layer.out), runProducts, warmBlocks(layer.out), [this, &layer, residual] {
                        prepare(mine(), {residual(layer.out, buffers_.attn.data(), layer.outBias)});
                      }});
    stages.push_back(
        {nullptr, 2 * nHead,
         [this, l](int64_t begin, int64_t end) {
           for (int64_t part = begin; part < end; ++part) crossAttentionPart(l, part);
         },
         [&layer, d](int64_t begin, int64_t end) {
           size_t budget = compute::kWarmBytes;
           compute::warmRows(layer.crossQuery, begin * d / 2, end * d / 2, budget);
         },
         [this, &layer] {
           ThreadInputs& in = normRows(layer.crossLnWeight, layer.crossLnBias);
           prepare(in, {{&layer.crossQuery, in.norm.data(), buffers_.q.data(), layer.crossQueryBias.data()}});
         }});
    stages.push_back(
        {nullptr, blocks(layer.crossOut), runProducts, warmBlocks(layer.crossOut), [this, &layer, residual] {
           prepare(mine(), {residual(layer.crossOut, buffers_.attn.data(), layer.crossOutBias)});
         }});
    stages.push_back({nullptr, blocks(layer.fc1), runProducts, warmBlocks(layer.fc1), [this, &layer] {
                        ThreadInputs& in = normRows(layer.mlpLnWeight, layer.mlpLnBias);
                        prepare(in, {{&layer.fc1, in.norm.data(), buffers_.hidden.data(), layer.fc1Bias.data(),
                                      model_.decoderExactGelu ? compute::geluErfInPlace : geluVector}});
                      }});
    stages.push_back({nullptr, blocks(layer.fc2), runProducts, warmBlocks(layer.fc2), [this, &layer, residual] {
                        prepare(mine(), {residual(layer.fc2, buffers_.hidden.data(), layer.fc2Bias)});
                      }});
  }
  // The logits of the rows that want them, after the final norm.
  stages.push_back({nullptr, nWanted > 0 ? blocks(model_.tokenEmbedding) : 0, runProducts,
                    warmBlocks(model_.tokenEmbedding), [this, nWanted] {
                      const DecodeBuffers& t = buffers_;
                      const int64_t s = model_.hparams.nTextState;
                      ThreadInputs& in = mine();
                      float* wanted = in.norm.data();
                      for (const DecodeRow& row : *t.rows) {
                        if (!row.wantLogits) continue;
                        const size_t from = static_cast<size_t>((&row - t.rows->data()) * s);
                        std::memcpy(wanted, t.x.data() + from, static_cast<size_t>(s) * sizeof(float));
                        compute::layerNormInPlace(wanted, static_cast<size_t>(s), model_.decoderLnWeight.data(),
                                                  model_.decoderLnBias.data());
                        wanted += s;
                      }
                      const compute::MatVecJob job{&model_.tokenEmbedding, in.norm.data(), t.logits->data(), nullptr};
                      in.products.prepare(&job, 1, static_cast<int>(nWanted));
                    }});
  pool.run(stages);
  for (const DecodeRow& row : rows) row.cache->length = std::max(row.cache->length, row.position + 1);
}

}  // namespace velquarin::whisper
