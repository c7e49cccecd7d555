// The recognition half of whisper.h: loading, whisper_full and its results,
// and the test views of whisper_internal.h.
#include "whisper/whisper.h"
#include "whisper/whisper_internal.h"

#include "whisper/runtime_log.h"
#include "whisper/whisper_full.h"
#include "whisper/whisper_tokenizer.h"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

using velquarin::whisper::Recognizer;
using velquarin::whisper::Segment;

namespace {

// Bounds-checked lookup shared by the per-segment getters. A null ctx or an out-of-range index
// gives null, and each getter turns that into its own default: null text, time 0 or a count of 0.
const Segment* segmentAt(whisper_context* ctx, int i) {
  if (ctx == nullptr || i < 0 || i >= static_cast<int>(ctx->recognizer.segments.size())) return nullptr;
  return &ctx->recognizer.segments[static_cast<size_t>(i)];
}

}  // namespace

extern "C" {

// Zero-initialised, with three fields set afterwards. whisper_init_from_file_with_params leaves
// its parameter unnamed and never reads it.
whisper_context_params whisper_context_default_params(void) {
  whisper_context_params params{};
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  return params;
}

// A load failure comes back either as a message from loadWhisperModel or as an exception. Both are
// logged and become null, so no C++ exception crosses into the C caller.
whisper_context* whisper_init_from_file_with_params(const char* path_model, whisper_context_params) {
  using namespace velquarin::whisper;
  using namespace velquarin::compute;
  if (path_model == nullptr) {
    logLine(GGML_LOG_LEVEL_ERROR, "whisper_init_from_file_with_params: no model path given\n");
    return nullptr;
  }
  try {
    std::string error;
    auto model = loadWhisperModel(path_model, error);
    if (!model) {
      logLine(GGML_LOG_LEVEL_ERROR, "whisper_init_from_file_with_params: failed to load model '%s': %s\n", path_model,
              error.c_str());
      return nullptr;
    }
    auto* ctx = new whisper_context();
    const WhisperHparams& h = model->hparams;
    logLine(GGML_LOG_LEVEL_INFO,
            "whisper_init_from_file_with_params: loaded '%s': type %s, n_state %d, layers %d/%d, n_mels %d, "
            "n_vocab %d, ftype %d%s\n",
            path_model, modelTypeName(h), h.nAudioState, h.nAudioLayer, h.nTextLayer, h.nMels, h.nVocab, h.ftype,
            model->hasWeights ? "" : ", no weights");
    // The model is moved into ctx before WhisperNetwork is built over it, so the network refers to
    // the model that ctx owns and frees with it.
    ctx->recognizer.model = std::move(model);
    ctx->recognizer.network = std::make_unique<WhisperNetwork>(*ctx->recognizer.model);
    return ctx;
  } catch (const std::bad_alloc&) {
    logLine(GGML_LOG_LEVEL_ERROR, "whisper_init_from_file_with_params: out of memory loading '%s'\n", path_model);
  } catch (const std::exception& e) {
    logLine(GGML_LOG_LEVEL_ERROR, "whisper_init_from_file_with_params: failed to load model '%s': %s\n", path_model,
            e.what());
  }
  return nullptr;
}

void whisper_free(whisper_context* ctx) { delete ctx; }

int whisper_model_n_audio_ctx(whisper_context* ctx) {
  // Only ctx is checked; a context from the init call always holds a model.
  return ctx == nullptr ? 0 : ctx->recognizer.model->hparams.nAudioCtx;
}

// A zeroed struct with the defaults filled in. Threads are min(4, cores): 16 cores give 4, 2 give
// 2, and hardware_concurrency() returning 0 (unknown) counts as 4. best_of is 5 only for greedy
// and beam_size is 5 only for beam search; the other stays -1.
whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
  whisper_full_params p{};
  p.strategy = strategy;
  const unsigned hw = std::thread::hardware_concurrency();
  p.n_threads = static_cast<int>(std::min(4u, hw == 0 ? 4u : hw));
  p.n_max_text_ctx = 16384;
  p.no_context = true;
  p.print_progress = true;
  p.print_timestamps = true;
  p.thold_pt = 0.01f;
  p.thold_ptsum = 0.01f;
  p.language = "en";
  p.suppress_blank = true;
  p.max_initial_ts = 1.0f;
  p.length_penalty = -1.0f;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  p.greedy.best_of = strategy == WHISPER_SAMPLING_GREEDY ? 5 : -1;
  p.beam_search.beam_size = strategy == WHISPER_SAMPLING_BEAM_SEARCH ? 5 : -1;
  p.beam_search.patience = -1.0f;
  return p;
}

// runFull's own return code passes through unchanged. An exception is logged, becomes -9, and
// clears the segments, so the getters never expose the results of a run that broke off. A null ctx
// gives -1.
int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples, int n_samples) {
  if (ctx == nullptr) return -1;
  try {
    return velquarin::whisper::runFull(ctx, ctx->recognizer, params, samples, n_samples);
  } catch (const std::bad_alloc&) {
    velquarin::whisper::logLine(GGML_LOG_LEVEL_ERROR, "whisper_full: out of memory\n");
  } catch (const std::exception& e) {
    velquarin::whisper::logLine(GGML_LOG_LEVEL_ERROR, "whisper_full: %s\n", e.what());
  }
  ctx->recognizer.segments.clear();
  return -9;
}

int whisper_full_n_segments(whisper_context* ctx) {
  return ctx == nullptr ? 0 : static_cast<int>(ctx->recognizer.segments.size());
}

const char* whisper_full_get_segment_text(whisper_context* ctx, int i_segment) {
  const Segment* segment = segmentAt(ctx, i_segment);
  return segment ? segment->text.c_str() : nullptr;
}

int64_t whisper_full_get_segment_t0(whisper_context* ctx, int i_segment) {
  const Segment* segment = segmentAt(ctx, i_segment);
  return segment ? segment->t0 : 0;
}

int64_t whisper_full_get_segment_t1(whisper_context* ctx, int i_segment) {
  const Segment* segment = segmentAt(ctx, i_segment);
  return segment ? segment->t1 : 0;
}

int whisper_full_n_tokens(whisper_context* ctx, int i_segment) {
  const Segment* segment = segmentAt(ctx, i_segment);
  return segment ? static_cast<int>(segment->tokens.size()) : 0;
}

// An out-of-range segment or token gives zeroed data with t0, t1 and t_dtw set to -1.
whisper_token_data whisper_full_get_token_data(whisper_context* ctx, int i_segment, int i_token) {
  const Segment* segment = segmentAt(ctx, i_segment);
  if (segment && i_token >= 0 && i_token < static_cast<int>(segment->tokens.size())) {
    return segment->tokens[static_cast<size_t>(i_token)];
  }
  whisper_token_data data{};
  data.t0 = data.t1 = data.t_dtw = -1;
  return data;
}

int whisper_full_lang_id(whisper_context* ctx) { return ctx == nullptr ? -1 : ctx->recognizer.langId; }

// Returns the count, or its negative when tokens is too small; 7 tokens with n_max_tokens 5
// returns -7 and writes nothing, so the caller can grow the buffer and call again.
int whisper_tokenize(whisper_context* ctx, const char* text, whisper_token* tokens, int n_max_tokens) {
  if (ctx == nullptr || text == nullptr) return 0;
  const auto result = velquarin::whisper::tokenize(ctx->recognizer.model->vocab, text);
  const int n = static_cast<int>(result.size());
  if (n > n_max_tokens) return -n;
  std::copy(result.begin(), result.end(), tokens);
  return n;
}

// Each token query returns -1 for a null ctx instead of a token id.
whisper_token whisper_token_eot(whisper_context* ctx) { return ctx ? ctx->recognizer.model->vocab.eot : -1; }
whisper_token whisper_token_beg(whisper_context* ctx) { return ctx ? ctx->recognizer.model->vocab.beg : -1; }
whisper_token whisper_token_lang(whisper_context* ctx, int lang_id) {
  return ctx ? ctx->recognizer.model->vocab.languageToken(lang_id) : -1;
}
int whisper_n_vocab(whisper_context* ctx) { return ctx ? ctx->recognizer.model->hparams.nVocab : 0; }
int whisper_is_multilingual(whisper_context* ctx) { return ctx && ctx->recognizer.model->vocab.multilingual ? 1 : 0; }
const char* whisper_token_to_str(whisper_context* ctx, whisper_token token) {
  // The token is range-checked against the vocabulary size; the string belongs to the vocabulary
  // and stays valid while ctx lives.
  if (ctx == nullptr || token < 0 || token >= ctx->recognizer.model->vocab.size()) return nullptr;
  return ctx->recognizer.model->vocab.tokens[static_cast<size_t>(token)].c_str();
}

}  // extern "C"
