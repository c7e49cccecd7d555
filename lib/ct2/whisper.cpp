/*
 * Implements the Whisper calls on the runtime's own network. Both entry points validate their
 * input, run each batch row in turn and hand back one future per row. For generate, a row's path
 * is: check the prompt, encode the log-mel features, prefill the prompt into a key/value cache,
 * then run the search, whose step callback reorders and extends the caches through CachedDecoder.
 * Finally the hypotheses are turned into ids and vocabulary strings. Detect_language prefills only
 * the start token and takes a softmax over the configured language ids. The mutex serialises these
 * calls and guards timing_, which generate resets on each call.
 */
#include "ct2/whisper.h"

#include "ct2/search.h"
#include "ct2/whisper_model.h"
#include "whisper/log_mel.h"
#include "compute/thread_pool.h"
#include "whisper/whisper_network.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <exception>
#include <stdexcept>
#include <thread>

namespace velquarin::ct2 {
namespace {

using compute::ThreadPool;
using whisper::Ct2WhisperModel;
using whisper::DecodeRow;
using whisper::EncoderOutput;
using whisper::KvCache;
using whisper::WhisperNetwork;

double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Precedence: an explicit count, then OMP_NUM_THREADS if it parses to 1..1024, then min(4, cores).
// A non-numeric variable parses to 0 and falls through; 16 cores give 4, 2 cores give 2, and an
// unknown core count gives 4.
std::size_t defaultThreads(std::size_t configured) {
  if (configured > 0) return configured;
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    const long value = std::strtol(env, nullptr, 10);
    if (value > 0 && value <= 1024) return static_cast<std::size_t>(value);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min<std::size_t>(4, cores == 0 ? 4 : cores);
}

// For example {1, 80, 3000} becomes "(1, 80, 3000)"; an empty shape gives "()".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + ")";
}

// The decoder's key/value caches for the live hypotheses of one search: a
// step reorders them after the hypotheses' parents, moving each parent's cache
// to its first child and copying it for the others.
class CachedDecoder {
 public:
  // One cache to start, sized from hparams_; prefill writes only into it, and later steps fan it
  // out through reorder.
  CachedDecoder(const Ct2WhisperModel& model, WhisperNetwork& network, const EncoderOutput& encoded, ThreadPool& pool)
      : hparams_(model.network.hparams), network_(network), encoded_(encoded), pool_(pool) {
    caches_.resize(1);
    caches_[0].reset(hparams_);
  }

  // Runs the tokens at positions 0.. into the first cache; the logits of row
  // `wantRow` (if inside) land in `logits`.
  void prefill(const std::vector<int32_t>& tokens, std::size_t wantRow, std::vector<float>& logits) {
    // An empty prefix decodes nothing: length_ stays 0 and logits is left as it was.
    if (tokens.empty()) return;
    std::vector<DecodeRow> rows;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Every prompt token goes to cache 0 at its own position; only row wantRow asks for logits.
      rows.push_back({tokens[i], static_cast<int32_t>(i), &caches_[0], i == wantRow});
    }
    network_.decode(rows, encoded_, pool_, logits);
    // length_ is the position the next step's tokens take.
    length_ = static_cast<int32_t>(tokens.size());
  }

  // reorder runs first, so that caches_[i] holds hypothesis i's history before its new token is
  // written at position length_.
  void step(const std::vector<int>& parents, const std::vector<int32_t>& tokens, std::vector<float>& logits) {
    reorder(parents);
    std::vector<DecodeRow> rows;
    for (std::size_t i = 0; i < tokens.size(); ++i) rows.push_back({tokens[i], length_, &caches_[i], true});
    network_.decode(rows, encoded_, pool_, logits);
    ++length_;
  }

 private:
  // Example: parents {0, 0, 1} over two caches. Child 0 takes cache 0 by move, child 1 gets a copy
  // of cache 0, and child 2 takes cache 1 by move. A parent that has no children gives its cache
  // to spare_.
  void reorder(const std::vector<int>& parents) {
    std::vector<KvCache> next(parents.size());
    std::vector<bool> moved(caches_.size(), false);
    std::vector<bool> firstChild(parents.size(), false);
    for (std::size_t i = 0; i < parents.size(); ++i) {
      const std::size_t p = static_cast<std::size_t>(parents[i]);
      if (!moved[p]) firstChild[i] = moved[p] = true;
    }
    // Copies come before moves, because the move loop below empties the parents' caches.
    for (std::size_t i = 0; i < parents.size(); ++i) {
      if (firstChild[i]) continue;
      // A cache released by an earlier step is reused when one is left; otherwise the
      // default-constructed entry is filled by copyFrom.
      if (!spare_.empty()) {
        next[i] = std::move(spare_.back());
        spare_.pop_back();
      }
      next[i].copyFrom(caches_[static_cast<std::size_t>(parents[i])], hparams_);
    }
    for (std::size_t i = 0; i < parents.size(); ++i) {
      if (firstChild[i]) next[i] = std::move(caches_[static_cast<std::size_t>(parents[i])]);
    }
    for (std::size_t p = 0; p < caches_.size(); ++p) {
      if (!moved[p]) spare_.push_back(std::move(caches_[p]));
    }
    caches_ = std::move(next);
  }

  const whisper::WhisperHparams& hparams_;
  WhisperNetwork& network_;
  const EncoderOutput& encoded_;
  ThreadPool& pool_;
  std::vector<KvCache> caches_;
  std::vector<KvCache> spare_;
  int32_t length_ = 0;
};

// The features must hold nMels x frames floats, mel-major. Example: 3000 frames give (2999) / 2 +
// 1 = 1500 encoder positions, and 2999 frames give 1500 as well.
EncoderOutput encodeFeatures(const Ct2WhisperModel& model, const float* features, std::int64_t frames,
                             ThreadPool& pool) {
  whisper::LogMel mel;
  mel.nMel = model.network.hparams.nMels;
  mel.nLen = mel.nLenOrg = static_cast<int32_t>(frames);
  mel.data.assign(features, features + static_cast<std::size_t>(mel.nMel) * frames);
  // Kernel 3, padding 1, stride 2: T frames give (T - 1) / 2 + 1 positions.
  const int32_t positions = static_cast<int32_t>((frames - 1) / 2 + 1);
  EncoderOutput encoded;
  WhisperNetwork network(model.network);
  network.encode(mel, 0, positions, pool, nullptr, encoded);
  return encoded;
}

void checkOptions(const WhisperOptions& o) {
  if (o.beam_size == 0) throw std::invalid_argument("The beam size must be > 0");
  if (o.patience <= 0.0f) throw std::invalid_argument("The patience factor must be > 0");
  if (o.repetition_penalty <= 0.0f) throw std::invalid_argument("The repetition penalty must be > 0");
  const std::size_t candidates =
      o.beam_size == 1 ? 1 : static_cast<std::size_t>(std::lround(static_cast<double>(o.beam_size) * o.patience));
  if (o.num_hypotheses == 0 || o.num_hypotheses > candidates) {
    throw std::invalid_argument("The number of hypotheses must be between 1 and the number of finished candidates");
  }
  // Only the pair is rejected: a sampling_topk other than 1 still passes when the temperature is
  // exactly 0.
  if (o.sampling_topk != 1 && o.sampling_temperature != 0.0f) {
    throw std::invalid_argument("random sampling is not supported here: sampling_topk must be 1");
  }
}

// At least one future is returned even for an empty batch, so the caller always has a get() that
// throws. All of them share the same exception.
template <typename T>
std::vector<std::future<T>> failedFutures(std::size_t n, std::exception_ptr error) {
  std::vector<std::future<T>> futures;
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
    std::promise<T> promise;
    promise.set_exception(error);
    futures.push_back(promise.get_future());
  }
  return futures;
}

}  // namespace

// The product of the dimensions must equal the value count. A zero dimension needs no values, and
// an empty shape needs exactly one.
StorageView::StorageView(std::vector<std::int64_t> shape, std::vector<float> values, Device device)
    : shape_(std::move(shape)), values_(std::move(values)) {
  if (device != Device::CPU) throw std::invalid_argument("a StorageView here lives on the processor");
  std::int64_t n = 1;
  for (std::int64_t d : shape_) {
    if (d < 0) throw std::invalid_argument("a negative dimension in a StorageView shape");
    n *= d;
  }
  if (static_cast<std::size_t>(n) != values_.size()) {
    throw std::invalid_argument("the values do not fill the StorageView shape " + shapeText(shape_));
  }
}

// The device indices and tensor-parallel flag are accepted and not used; the pool size comes from
// defaultThreads.
Whisper::Whisper(const std::string& model_path, Device device, ComputeType compute_type, std::vector<int>, bool,
                 const ReplicaPoolConfig& config) {
  if (device == Device::CUDA) throw std::runtime_error("unsupported device Device::CUDA");
  if (compute_type == ComputeType::FLOAT16) {
    throw std::runtime_error(
        "Requested float16 compute type, but the target device or backend do not support efficient float16 "
        "computation.");
  }
  std::string error;
  model_ = whisper::loadCt2WhisperModel(model_path, error);
  if (!model_) throw std::runtime_error(error);
  pool_ = std::make_unique<ThreadPool>(static_cast<int>(defaultThreads(config.num_threads_per_replica)));
}

Whisper::~Whisper() = default;

bool Whisper::is_multilingual() const { return model_->network.hparams.nVocab >= 51865; }
std::size_t Whisper::n_mels() const { return static_cast<std::size_t>(model_->network.hparams.nMels); }
std::size_t Whisper::n_audio_ctx() const { return static_cast<std::size_t>(model_->network.hparams.nAudioCtx); }
std::size_t Whisper::n_text_ctx() const { return static_cast<std::size_t>(model_->network.hparams.nTextCtx); }
std::size_t Whisper::num_languages() const { return model_->config.langIds.size(); }
std::size_t Whisper::num_threads() const { return static_cast<std::size_t>(pool_->threads()); }

GenerationTiming Whisper::last_timing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timing_;
}

// The shape must be [rows, nMels, 1..2 x nAudioCtx]; nAudioCtx 1500 allows up to 3000 frames. The
// message clamps the given frame count into range, so only the offending dimensions differ. A
// shape that is not 3-D is reported against the maximum.
void Whisper::checkFeatures(const StorageView& features, std::size_t rows) const {
  const auto& shape = features.shape();
  const std::int64_t maxFrames = 2 * static_cast<std::int64_t>(model_->network.hparams.nAudioCtx);
  const std::int64_t nMels = model_->network.hparams.nMels;
  const bool fits = shape.size() == 3 && shape[0] == static_cast<std::int64_t>(rows) && shape[1] == nMels &&
                    shape[2] >= 1 && shape[2] <= maxFrames;
  if (fits) return;
  const std::int64_t frames = shape.size() == 3 ? std::clamp<std::int64_t>(shape[2], 1, maxFrames) : maxFrames;
  throw std::invalid_argument("Invalid input features shape: expected an input with shape " +
                              shapeText({static_cast<std::int64_t>(rows), nMels, frames}) +
                              ", but got an input with shape " + shapeText(shape) + " instead");
}

// An unknown token throws rather than being mapped to another id.
std::vector<std::size_t> Whisper::promptIds(const std::vector<std::string>& tokens) const {
  std::vector<std::size_t> ids;
  for (const std::string& token : tokens) {
    const auto id = model_->vocabulary.find(token);
    if (!id) throw std::invalid_argument("the prompt token " + token + " is not in the model's vocabulary");
    ids.push_back(static_cast<std::size_t>(*id));
  }
  return ids;
}

// One unknown token in any prompt fails every row's future, not only its own.
std::vector<std::future<WhisperGenerationResult>> Whisper::generate(
    const StorageView& features, const std::vector<std::vector<std::string>>& prompts, const WhisperOptions& options) {
  std::vector<std::vector<std::size_t>> ids;
  try {
    for (const auto& prompt : prompts) ids.push_back(promptIds(prompt));
  } catch (...) {
    return failedFutures<WhisperGenerationResult>(prompts.size(), std::current_exception());
  }
  return generate(features, ids, options);
}

// The lock is held for the whole batch. Rows run one after another, and a row's failure is stored
// only in its own future.
std::vector<std::future<WhisperGenerationResult>> Whisper::generate(
    const StorageView& features, const std::vector<std::vector<std::size_t>>& prompts, const WhisperOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  timing_ = {};
  try {
    checkFeatures(features, prompts.size());
    checkOptions(options);
  } catch (...) {
    return failedFutures<WhisperGenerationResult>(prompts.size(), std::current_exception());
  }
  const std::int64_t frames = features.shape()[2];
  // Each row's features are contiguous; row b starts b x nMels x frames floats in.
  const std::size_t rowSize = static_cast<std::size_t>(features.shape()[1] * frames);
  std::vector<std::future<WhisperGenerationResult>> futures;
  for (std::size_t b = 0; b < prompts.size(); ++b) {
    std::promise<WhisperGenerationResult> promise;
    try {
      promise.set_value(generateOne(features.data() + b * rowSize, frames, prompts[b], options));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
    futures.push_back(promise.get_future());
  }
  return futures;
}

WhisperGenerationResult Whisper::generateOne(const float* features, std::int64_t frames,
                                             const std::vector<std::size_t>& prompt, const WhisperOptions& options) {
  const Ct2WhisperModel& model = *model_;
  const auto& h = model.network.hparams;
  std::vector<int32_t> ids;
  for (std::size_t id : prompt) {
    if (id >= static_cast<std::size_t>(h.nVocab)) {
      throw std::invalid_argument("the prompt id " + std::to_string(id) + " is outside the vocabulary");
    }
    ids.push_back(static_cast<int32_t>(id));
  }
  // Tokens before the start token are allowed. From it onward, every token must have an id between
  // sot and noTimestamps, and the prompt must end with noTimestamps.
  const auto sot = std::find(ids.begin(), ids.end(), model.sot);
  if (sot == ids.end()) throw std::invalid_argument("<|startoftranscript|> token was not found in the prompt");
  const std::size_t sotIndex = static_cast<std::size_t>(sot - ids.begin());
  std::size_t taskEnd = sotIndex;
  while (taskEnd < ids.size() && ids[taskEnd] >= model.sot && ids[taskEnd] <= model.noTimestamps) ++taskEnd;
  if (taskEnd != ids.size()) throw std::invalid_argument("a forced prefix after the task tokens is not supported");
  if (ids.back() != model.noTimestamps) {
    throw std::invalid_argument("timestamp decoding is not supported: end the prompt with <|notimestamps|>");
  }
  // All but the last prompt token are prefilled; the last becomes the search's start token.
  const std::int64_t preRun = static_cast<std::int64_t>(taskEnd) - 1;
  const std::int64_t maxLength = static_cast<std::int64_t>(options.max_length);
  // Example: max_length 448 and the prompt [sot, lang, task, notimestamps] give taskEnd 4 and
  // preRun 3. maxNew = min(224, 445) = 224, and with nTextCtx 448 the cap 448 - 3 = 445 leaves it
  // at 224.
  std::int64_t maxNew = std::min(maxLength / 2, maxLength - preRun);
  if (maxNew <= 0) throw std::invalid_argument("The maximum decoding length must be > 0");
  // The decoder has nTextCtx positions; a longer limit would run past them.
  maxNew = std::min<std::int64_t>(maxNew, h.nTextCtx - preRun);
  if (maxNew <= 0) throw std::invalid_argument("the prompt fills the decoder's positions");

  whisper::Ct2SearchSettings search;
  search.beamSize = static_cast<int>(options.beam_size);
  search.patience = options.patience;
  search.lengthPenalty = options.length_penalty;
  search.repetitionPenalty = options.repetition_penalty;
  search.noRepeatNgramSize = static_cast<int>(options.no_repeat_ngram_size);
  search.maxNewTokens = static_cast<int>(maxNew);
  search.numHypotheses = static_cast<int>(options.num_hypotheses);
  search.eot = model.eot;
  // Non-negative ids are added as given, -1 expands to the config's list, and other negatives are
  // ignored. Duplicates are kept.
  for (int id : options.suppress_tokens) {
    if (id >= 0) {
      search.suppressEveryStep.push_back(id);
    } else if (id == -1) {
      search.suppressEveryStep.insert(search.suppressEveryStep.end(), model.config.suppressIds.begin(),
                                      model.config.suppressIds.end());
    }
  }
  if (options.suppress_blank) search.suppressFirstStep = model.config.suppressIdsBegin;

  auto start = std::chrono::steady_clock::now();
  const EncoderOutput encoded = encodeFeatures(model, features, frames, *pool_);
  timing_.encodeMs += elapsedMs(start);
  start = std::chrono::steady_clock::now();

  WhisperNetwork network(model.network);
  CachedDecoder decoder(model, network, encoded, *pool_);
  std::vector<float> logits;
  const std::vector<int32_t> prefix(ids.begin(), ids.begin() + preRun);
  decoder.prefill(prefix, sotIndex, logits);
  timing_.promptMs += elapsedMs(start);
  start = std::chrono::steady_clock::now();
  WhisperGenerationResult result;
  // The probability of the no-speech token under a softmax over the whole row, taken in double
  // after subtracting the row maximum. It is 0 when the vocabulary has no such token.
  auto noSpeechFrom = [&](const float* row) {
    const float maximum = *std::max_element(row, row + h.nVocab);
    double sum = 0.0;
    for (int32_t i = 0; i < h.nVocab; ++i) sum += std::exp(static_cast<double>(row[i]) - maximum);
    return model.noSpeech < 0 ? 0.0f
                              : static_cast<float>(std::exp(static_cast<double>(row[model.noSpeech]) - maximum) / sum);
  };
  // When sot is the prompt's last token it is not in the prefill, so its logits come from the
  // first search step instead of the prefill row.
  const bool sotStarts = sotIndex + 1 == taskEnd;
  if (options.return_no_speech_prob && !sotStarts) result.no_speech_prob = noSpeechFrom(logits.data());

  bool firstStep = true;
  // networkMs covers only the decoder call; the search's own work is counted in decodeMs.
  const auto step = [&](const std::vector<int>& parents, const std::vector<int32_t>& tokens, std::vector<float>& out) {
    const auto networkStart = std::chrono::steady_clock::now();
    decoder.step(parents, tokens, out);
    timing_.networkMs += elapsedMs(networkStart);
    ++timing_.decodeSteps;
    if (firstStep && sotStarts && options.return_no_speech_prob) result.no_speech_prob = noSpeechFrom(out.data());
    firstStep = false;
  };
  const std::vector<whisper::Ct2Hypothesis> hypotheses = whisper::runCt2Search(search, h.nVocab, ids.back(), step);
  timing_.decodeMs += elapsedMs(start);

  // An id past the vocabulary's token list gets an empty string. Scores are kept, one per
  // hypothesis, only when requested.
  for (const whisper::Ct2Hypothesis& hypothesis : hypotheses) {
    std::vector<std::size_t> sequenceIds;
    std::vector<std::string> sequence;
    for (int32_t id : hypothesis.ids) {
      sequenceIds.push_back(static_cast<std::size_t>(id));
      const auto& tokens = model.vocabulary.tokens;
      sequence.push_back(static_cast<std::size_t>(id) < tokens.size() ? tokens[static_cast<std::size_t>(id)] : "");
    }
    result.sequences_ids.push_back(std::move(sequenceIds));
    result.sequences.push_back(std::move(sequence));
    if (options.return_scores) result.scores.push_back(hypothesis.score);
  }
  return result;
}

std::vector<std::future<std::vector<std::pair<std::string, float>>>> Whisper::detect_language(
    const StorageView& features) {
  using Languages = std::vector<std::pair<std::string, float>>;
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty shape gives 0 rows; checkFeatures then fails, and failedFutures still returns one
  // future carrying the error.
  const std::size_t rows = features.shape().empty() ? 0 : static_cast<std::size_t>(features.shape()[0]);
  try {
    checkFeatures(features, rows);
    if (model_->config.langIds.empty()) throw std::runtime_error("this model lists no language ids in config.json");
  } catch (...) {
    return failedFutures<Languages>(rows, std::current_exception());
  }
  const std::int64_t frames = features.shape()[2];
  const std::size_t rowSize = static_cast<std::size_t>(features.shape()[1] * frames);
  std::vector<std::future<Languages>> futures;
  for (std::size_t b = 0; b < rows; ++b) {
    std::promise<Languages> promise;
    try {
      promise.set_value(detectOne(features.data() + b * rowSize, frames));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
    futures.push_back(promise.get_future());
  }
  return futures;
}

// Only the start token is prefilled, at position 0, and its logits row is the one read.
std::vector<std::pair<std::string, float>> Whisper::detectOne(const float* features, std::int64_t frames) {
  const Ct2WhisperModel& model = *model_;
  const int32_t nVocab = model.network.hparams.nVocab;
  const EncoderOutput encoded = encodeFeatures(model, features, frames, *pool_);
  WhisperNetwork network(model.network);
  CachedDecoder decoder(model, network, encoded, *pool_);
  std::vector<float> logits;
  decoder.prefill({model.sot}, 0, logits);

  // A softmax over the language tokens alone.
  std::vector<std::pair<std::string, float>> languages;
  float maximum = std::numeric_limits<float>::lowest();
  // Language ids outside the vocabulary are skipped in both passes. A duplicated id appears twice
  // and counts twice in the sum.
  for (int32_t id : model.config.langIds) {
    if (id >= 0 && id < nVocab) maximum = std::max(maximum, logits[static_cast<std::size_t>(id)]);
  }
  double sum = 0.0;
  for (int32_t id : model.config.langIds) {
    if (id < 0 || id >= nVocab) continue;
    const float e = std::exp(logits[static_cast<std::size_t>(id)] - maximum);
    sum += e;
    const auto& tokens = model.vocabulary.tokens;
    languages.emplace_back(static_cast<std::size_t>(id) < tokens.size() ? tokens[static_cast<std::size_t>(id)] : "", e);
  }
  for (auto& language : languages) language.second = static_cast<float>(language.second / sum);
  // Ties keep the config's order because the sort is stable.
  std::stable_sort(languages.begin(), languages.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return languages;
}

}  // namespace velquarin::ct2
