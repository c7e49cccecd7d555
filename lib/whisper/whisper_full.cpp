#include "whisper/whisper_full.h"

#include "whisper/beam_step.h"
#include "whisper/runtime_log.h"
#include "whisper/whisper_tokenizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace velquarin::whisper {
namespace {

using Decoder = DecoderState;

double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

bool isAutoLanguage(const char* language) {
  return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

std::string tokenText(const WhisperVocab& vocab, const std::vector<whisper_token_data>& tokens, size_t begin,
                      size_t end, bool printSpecial) {
  std::string text;
  for (size_t i = begin; i < end; ++i) {
    const int32_t id = tokens[i].id;
    if (id < vocab.eot || printSpecial) text += vocab.tokens[static_cast<size_t>(id)];
  }
  return text;
}

// Splits a window's kept tokens into segments at timestamp tokens.
void buildSegments(const WhisperVocab& vocab, const whisper_full_params& params, const Decoder& best, int64_t seek,
                   int64_t windowEnd, float noSpeechProb, std::vector<Segment>& out) {
  const auto& tokens = best.tokens;
  if (tokens.empty()) return;
  auto timeOf = [&](int32_t id) { return seek + 2 * static_cast<int64_t>(id - vocab.beg); };
  const int64_t t0 = vocab.isTimestamp(tokens.front().id) ? timeOf(tokens.front().id) : seek;
  auto emit = [&](int64_t from, int64_t to, std::string text, size_t begin, size_t end) {
    Segment segment;
    segment.t0 = from;
    segment.t1 = to;
    segment.text = std::move(text);
    segment.noSpeechProb = noSpeechProb;
    segment.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                          tokens.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::move(segment));
  };
  if (params.single_segment) {
    emit(t0, windowEnd, tokenText(vocab, tokens, 0, tokens.size(), params.print_special), 0, tokens.size());
    return;
  }
  int64_t start = t0;
  size_t segmentBegin = 0;
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const int32_t id = tokens[i].id;
    if (id < vocab.eot || params.print_special) text += vocab.tokens[static_cast<size_t>(id)];
    if (id <= vocab.beg) continue;
    const int64_t t1 = timeOf(id);
    if (!text.empty()) {
      emit(start, t1, std::move(text), segmentBegin, i + 1);
      text.clear();
    }
    start = t1;
    while (i + 1 < tokens.size() && vocab.isTimestamp(tokens[i + 1].id)) {
      ++i;
      start = timeOf(tokens[i].id);
    }
    segmentBegin = i + 1;
  }
  if (!text.empty()) emit(start, windowEnd, std::move(text), segmentBegin, tokens.size());
}

// Ranks the decoders that did not fail (average log-probability, length
// penalty, repetition check); the first of equal scores wins. When every one
// failed, the first one's text is still the best guess there is.
int rankDecoders(std::vector<Decoder>& decoders, int nActive, const whisper_full_params& params) {
  int bestIndex = -1;
  for (int j = 0; j < nActive; ++j) {
    Decoder& decoder = decoders[static_cast<size_t>(j)];
    if (decoder.failed) continue;
    decoder.tokens.resize(std::min(decoder.tokens.size(), static_cast<size_t>(decoder.resultLen)));
    double sum = 0.0;
    for (const auto& token : decoder.tokens) sum += token.plog;
    const int n = static_cast<int>(decoder.tokens.size());
    decoder.avgLogprobs = n > 0 ? sum / n : -std::numeric_limits<double>::infinity();
    const double penalty = params.length_penalty > 0.0f ? std::pow((5.0 + n) / 6.0, params.length_penalty) : n;
    decoder.score = n > 0 ? sum / penalty : -std::numeric_limits<double>::infinity();
    if (n > 32 && repetitionEntropy(decoder.tokens, n) < params.entropy_thold) {
      decoder.failed = true;
      continue;
    }
    if (bestIndex < 0 || decoder.score > decoders[static_cast<size_t>(bestIndex)].score) bestIndex = j;
  }
  if (bestIndex >= 0) return bestIndex;
  Decoder& first = decoders[0];
  if (first.resultLen > 0) first.tokens.resize(std::min(first.tokens.size(), static_cast<size_t>(first.resultLen)));
  double sum = 0.0;
  for (const auto& token : first.tokens) sum += token.plog;
  first.avgLogprobs = first.tokens.empty() ? -std::numeric_limits<double>::infinity() : sum / first.tokens.size();
  return 0;
}

// The temperatures to try a window at, the first one first.
std::vector<float> temperatureSchedule(const whisper_full_params& params) {
  std::vector<float> temperatures;
  if (params.temperature_inc > 0.0f) {
    for (float t = params.temperature; t < 1.0f + 1e-6f; t += params.temperature_inc) temperatures.push_back(t);
  }
  if (temperatures.empty()) temperatures.push_back(params.temperature);
  return temperatures;
}

LogitRules logitRules(const whisper_full_params& params, const WhisperHparams& h) {
  LogitRules rules;
  rules.noTimestamps = params.no_timestamps;
  rules.singleSegment = params.single_segment;
  rules.suppressBlank = params.suppress_blank;
  rules.suppressNst = params.suppress_nst;
  rules.tdrzEnable = params.tdrz_enable;
  rules.maxTokens = params.max_tokens;
  rules.maxInitialTs = params.max_initial_ts;
  rules.nAudioCtx = h.nAudioCtx;
  return rules;
}

// No-speech probability: the raw distribution at the start-of-transcript token.
float noSpeechProbability(const float* sotLogits, int32_t nVocab, int32_t noSpeechToken) {
  const float maximum = *std::max_element(sotLogits, sotLogits + nVocab);
  double sum = 0.0;
  for (int32_t id = 0; id < nVocab; ++id) sum += std::exp(static_cast<double>(sotLogits[id] - maximum));
  return static_cast<float>(std::exp(static_cast<double>(sotLogits[noSpeechToken] - maximum)) / sum);
}

// What the temperature fallback settled on for one window.
struct WindowResult {
  int bestIndex = 0;
  float noSpeechProb = 0.0f;
};

// One whisper_full call: its settings, the state its windows share, and each
// step as a function of its own.
struct Transcription {
  Transcription(whisper_context* ctx, Recognizer& r, const whisper_full_params& params, compute::ThreadPool& pool)
      : ctx(ctx), r(r), params(params), model(*r.model), h(model.hparams), vocab(model.vocab), pool(pool) {}
  Transcription(const Transcription&) = delete;
  Transcription& operator=(const Transcription&) = delete;

  int run();

  bool aborted() const {
    return params.abort_callback != nullptr && params.abort_callback(params.abort_callback_user_data);
  }
  // Beam search at temperature 0; the raised temperatures of the fallback
  // sample, as a deterministic beam would only repeat the first result.
  bool beamAt(float t) const { return params.strategy == WHISPER_SAMPLING_BEAM_SEARCH && t <= 0.0f; }
  int activeDecoders(float t) const {
    return std::clamp(beamAt(t) ? beamSize : (t > 0.0f ? params.greedy.best_of : 1), 1, nDecoders);
  }
  int checkLimits();
  int setGivenLanguage(bool wantDetection);
  int detectLanguage();
  bool encodeAt(int32_t seek);
  void preparePrompts();
  int decodeWindows(int64_t seekStart, int64_t seekEnd);
  std::optional<WindowResult> decodeWithFallback(int64_t seek, int64_t seekEnd, int64_t windowFrames);
  bool decodeAt(float t, int64_t seek, int64_t seekEnd, int64_t windowFrames, float& noSpeechProb);
  bool decodePrompt(float t, int nActive, int& promptLen, float& noSpeechProb);
  bool decodeTokens(float t, int nActive, int promptLen, int64_t seek, int64_t seekEnd, int64_t windowFrames);
  void nextRows(int nActive, int32_t position, std::vector<DecodeRow>& rows, std::vector<int>& rowDecoder);
  void resetDecoders(int nActive, int64_t windowFrames);
  std::vector<int32_t> windowPrompt(float t, size_t& sotRow) const;
  void sampleTokens(int nActive, float t);
  void followToken(Decoder& decoder, int step, int64_t seek, int64_t seekEnd, int64_t windowFrames) const;
  void keepSegments(const Decoder& best, int64_t seek, int64_t seekEnd, int64_t windowEnd, float noSpeechProb);
  int64_t windowAdvance(const Decoder& best, bool kept, int64_t seek, int64_t seekEnd, int64_t windowFrames) const;

  whisper_context* ctx;
  Recognizer& r;
  const whisper_full_params& params;
  WhisperModel& model;
  const WhisperHparams& h;
  const WhisperVocab& vocab;
  compute::ThreadPool& pool;

  int32_t nCtx = 0;
  int nDecoders = 1;
  // Language detection encodes the first window; the window loop reuses it.
  int64_t encodedSeek = -1;
  std::vector<float> temperatures;
  int maxPromptCtx = 0;
  std::vector<int32_t> fixedPrompt;  // kept in front of every window (carry_initial_prompt)
  std::vector<int32_t> promptInit;   // start of transcript, language, task
  LogitRules rules;
  LogitsFilter filter;
  int nSteps = 1;
  int beamSize = 1;
  std::vector<Decoder> decoders;
  std::vector<float> logits;
};

int Transcription::checkLimits() {
  nCtx = params.audio_ctx > 0 ? params.audio_ctx : h.nAudioCtx;
  if (params.audio_ctx > h.nAudioCtx) {
    logLine(GGML_LOG_LEVEL_ERROR, "whisper_full: audio_ctx %d is larger than the model's %d\n", params.audio_ctx,
            h.nAudioCtx);
    return -5;
  }
  nDecoders = params.strategy == WHISPER_SAMPLING_BEAM_SEARCH
                  ? std::max(params.greedy.best_of, params.beam_search.beam_size)
                  : params.greedy.best_of;
  nDecoders = std::max(1, nDecoders);
  if (nDecoders > 8) {
    logLine(GGML_LOG_LEVEL_ERROR, "whisper_full: too many decoders requested (%d, max 8)\n", nDecoders);
    return -4;
  }
  return 0;
}

// Language: given, or detected from the first window. English-only models
// know one language, so there is nothing to detect.
int Transcription::setGivenLanguage(bool wantDetection) {
  if (!wantDetection) {
    r.langId = whisper_lang_id(params.language);
    if (r.langId < 0) {
      logLine(GGML_LOG_LEVEL_ERROR, "whisper_full: unknown language '%s'\n", params.language);
      return -3;
    }
  } else if (!vocab.multilingual) {
    r.langId = 0;
  }
  return 0;
}

int Transcription::detectLanguage() {
  if (r.mel.nLenOrg <= 0) {
    logLine(GGML_LOG_LEVEL_ERROR, "whisper_full: too little audio to detect the language\n");
    return -3;
  }
  if (!encodeAt(0)) return -6;
  r.caches[0].reset(h);
  r.network->decode({DecodeRow{vocab.sot, 0, &r.caches[0], true}}, r.encoded, pool, logits);
  const int nLanguages = std::min(100, vocab.nLanguages);
  std::vector<float> scores(static_cast<size_t>(nLanguages));
  for (int lang = 0; lang < nLanguages; ++lang) {
    scores[static_cast<size_t>(lang)] = logits[static_cast<size_t>(vocab.languageToken(lang))];
  }
  r.langId = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
  logLine(GGML_LOG_LEVEL_INFO, "whisper_full: detected language '%s'\n", whisper_lang_str(r.langId));
  return 0;
}

bool Transcription::encodeAt(int32_t seek) {
  if (seek == encodedSeek) return true;
  encodedSeek = -1;
  // Every window decodes from its own prompt, so the caches' positions die
  // with the window before; their memory is given back too, so that it is
  // not held through the encoder's peak.
  for (auto& cache : r.caches) cache = KvCache{};
  const auto start = std::chrono::steady_clock::now();
  const bool ok = r.network->encode(
      r.mel, seek, nCtx, pool, [this] { return aborted(); }, r.encoded);
  r.encodeMs += elapsedMs(start);
  if (ok) encodedSeek = seek;
  return ok;
}

// The initial prompt goes in front of every window (carry_initial_prompt) or
// once into the rolling context; every window starts with promptInit.
void Transcription::preparePrompts() {
  if (params.no_context) r.pastTokens.clear();
  maxPromptCtx = std::min(params.n_max_text_ctx, h.nTextCtx / 2);
  std::vector<int32_t> initial;
  if (params.prompt_tokens != nullptr && params.prompt_n_tokens > 0) {
    initial.assign(params.prompt_tokens, params.prompt_tokens + params.prompt_n_tokens);
  } else if (params.initial_prompt != nullptr && params.initial_prompt[0] != '\0') {
    initial = tokenize(vocab, params.initial_prompt);
  }
  initial.erase(std::remove_if(initial.begin(), initial.end(), [&](int32_t id) { return id < 0 || id >= h.nVocab; }),
                initial.end());
  if (params.carry_initial_prompt) {
    const size_t keep = std::min<size_t>(initial.size(), static_cast<size_t>(std::max(0, maxPromptCtx - 1)));
    fixedPrompt.assign(initial.end() - static_cast<std::ptrdiff_t>(keep), initial.end());
  } else {
    r.pastTokens.insert(r.pastTokens.begin(), initial.begin(), initial.end());
  }
  promptInit.reserve(4);
  promptInit.push_back(vocab.sot);
  if (vocab.multilingual) {
    promptInit.push_back(vocab.languageToken(r.langId));
    promptInit.push_back(params.translate ? vocab.translate : vocab.transcribe);
  }
  if (params.no_timestamps) promptInit.push_back(vocab.noTimestamps);
}

int Transcription::run() {
  if (int status = checkLimits(); status != 0) return status;
  const bool wantDetection = isAutoLanguage(params.language) || params.detect_language;
  if (int status = setGivenLanguage(wantDetection); status != 0) return status;
  if (!model.hasWeights) return 0;  // a header-only file transcribes to nothing

  if (r.caches.size() < static_cast<size_t>(nDecoders)) r.caches.resize(static_cast<size_t>(nDecoders));
  for (auto& cache : r.caches) cache.reset(h);

  if (wantDetection && vocab.multilingual) {
    if (int status = detectLanguage(); status != 0) return status;
    if (params.detect_language) return 0;
  }

  const int64_t seekStart = params.offset_ms / 10;
  int64_t seekEnd = r.mel.nLenOrg;
  if (params.duration_ms > 0) seekEnd = std::min<int64_t>(seekEnd, seekStart + params.duration_ms / 10);
  if (seekEnd < seekStart + 10) return 0;

  temperatures = temperatureSchedule(params);
  preparePrompts();
  rules = logitRules(params, h);
  if (params.logits_filter_callback) {
    filter = [this](const whisper_token_data* tokens, int n, float* values) {
      params.logits_filter_callback(ctx, nullptr, tokens, n, values, params.logits_filter_callback_user_data);
    };
  }
  nSteps = std::max(1, h.nTextCtx / 2 - 4);
  beamSize = std::max(1, params.beam_search.beam_size);
  decoders.resize(static_cast<size_t>(nDecoders));
  return decodeWindows(seekStart, seekEnd);
}

// The 30 s windows from seekStart on: each is decoded, its segments kept and
// the next one starts where its last timestamp points.
int Transcription::decodeWindows(int64_t seekStart, int64_t seekEnd) {
  int64_t seek = seekStart;
  while (seek + 10 < seekEnd) {
    if (params.encoder_begin_callback &&
        !params.encoder_begin_callback(ctx, nullptr, params.encoder_begin_callback_user_data)) {
      break;
    }
    if (!encodeAt(static_cast<int32_t>(seek))) return -6;
    if (seek > seekStart && seek + 500 >= seekEnd) r.pastTokens.clear();
    // The audio this window really covers: the encoder sees 2 * nCtx frames.
    const int64_t windowFrames = std::min<int64_t>(3000, 2 * static_cast<int64_t>(nCtx));
    const int64_t windowEnd = std::min(seekEnd, seek + windowFrames);

    const std::optional<WindowResult> result = decodeWithFallback(seek, seekEnd, windowFrames);
    if (!result) return -8;
    const Decoder& best = decoders[static_cast<size_t>(result->bestIndex)];
    const bool noSpeech = result->noSpeechProb > params.no_speech_thold && best.avgLogprobs < params.logprob_thold;
    const bool kept = !noSpeech && !best.tokens.empty();
    if (kept) keepSegments(best, seek, seekEnd, windowEnd, result->noSpeechProb);
    seek += windowAdvance(best, kept, seek, seekEnd, windowFrames);
  }
  return 0;
}

// The temperature fallback: a window is decoded again at the next temperature
// while its best result failed, or is unlikely without being silence. Empty
// when the call was aborted.
std::optional<WindowResult> Transcription::decodeWithFallback(int64_t seek, int64_t seekEnd, int64_t windowFrames) {
  WindowResult result;
  for (size_t ti = 0; ti < temperatures.size(); ++ti) {
    const float t = temperatures[ti];
    if (!decodeAt(t, seek, seekEnd, windowFrames, result.noSpeechProb)) return std::nullopt;
    result.bestIndex = rankDecoders(decoders, activeDecoders(t), params);
    const Decoder& best = decoders[static_cast<size_t>(result.bestIndex)];
    const bool lastTemperature = ti + 1 == temperatures.size();
    if (!lastTemperature) {
      const bool fallback =
          best.failed || (best.avgLogprobs < params.logprob_thold && result.noSpeechProb < params.no_speech_thold);
      if (fallback) continue;
    }
    break;
  }
  return result;
}

void Transcription::resetDecoders(int nActive, int64_t windowFrames) {
  for (int j = 0; j < nActive; ++j) {
    Decoder& decoder = decoders[static_cast<size_t>(j)];
    decoder.tokens.clear();
    decoder.sumLogprobs = decoder.avgLogprobs = decoder.score = 0.0;
    decoder.resultLen = 0;
    decoder.seekDelta = static_cast<int>(windowFrames);
    decoder.hasTs = decoder.failed = decoder.completed = false;
    decoder.cache = j;
    if (j > 0) decoder.random.seed(static_cast<uint32_t>(j));
  }
}

// The decoder prompt of a window: the earlier context (below temperature 0.5)
// and the start of transcript, whose row sotRow gets.
std::vector<int32_t> Transcription::windowPrompt(float t, size_t& sotRow) const {
  std::vector<int32_t> prompt;
  if ((!r.pastTokens.empty() || !fixedPrompt.empty()) && t < 0.5f) {
    prompt.push_back(vocab.prev);
    prompt.insert(prompt.end(), fixedPrompt.begin(), fixedPrompt.end());
    const size_t room =
        static_cast<size_t>(std::max<int64_t>(0, maxPromptCtx - 1 - static_cast<int64_t>(fixedPrompt.size())));
    const size_t take = std::min(room, r.pastTokens.size());
    prompt.insert(prompt.end(), r.pastTokens.end() - static_cast<std::ptrdiff_t>(take), r.pastTokens.end());
    // The prompt and one token must fit the decoder's positions: on a
    // short text context the oldest context goes first.
    const size_t limit = static_cast<size_t>(h.nTextCtx) - 1 - promptInit.size();
    if (prompt.size() > limit) {
      if (limit < 2) {
        prompt.clear();
      } else {
        prompt.erase(prompt.begin() + 1, prompt.begin() + static_cast<std::ptrdiff_t>(1 + prompt.size() - limit));
      }
    }
  }
  sotRow = prompt.size();
  prompt.insert(prompt.end(), promptInit.begin(), promptInit.end());
  return prompt;
}

// Greedy (temperature 0) or sampled next token of every running decoder.
void Transcription::sampleTokens(int nActive, float t) {
  for (int j = 0; j < nActive; ++j) {
    Decoder& decoder = decoders[static_cast<size_t>(j)];
    if (decoder.completed || decoder.failed) continue;
    int32_t id;
    if (t < 1e-6f) {
      id = argmaxToken(decoder.dist.probs);
    } else {
      std::discrete_distribution<int32_t> pick(decoder.dist.probs.begin(), decoder.dist.probs.end());
      id = pick(decoder.random);
    }
    const whisper_token_data data = tokenData(vocab, decoder.dist, id);
    decoder.tokens.push_back(data);
    decoder.sumLogprobs += data.plog;
  }
}

// After a decoder took the token of this step: follows its timestamps, and
// marks it completed (end of text, token limit, end of audio) or failed
// (timestamps running back, no result at the end).
void Transcription::followToken(Decoder& decoder, int step, int64_t seek, int64_t seekEnd, int64_t windowFrames) const {
  const int i = step;
  const int32_t id = decoder.tokens.back().id;
  if (id > vocab.beg) {
    const int newDelta = 2 * (id - vocab.beg);
    if (decoder.hasTs && decoder.seekDelta > newDelta && decoder.resultLen < i) {
      decoder.failed = true;
      return;
    }
    decoder.seekDelta = newDelta;
    decoder.resultLen = i + 1;
    decoder.hasTs = true;
  }
  const bool atAudioEnd = decoder.hasTs && seek + decoder.seekDelta + 10 >= seekEnd;
  if (id == vocab.eot || (params.max_tokens > 0 && i >= params.max_tokens) || atAudioEnd) {
    if (params.single_segment || params.no_timestamps) {
      decoder.resultLen = i + 1;
      decoder.seekDelta = static_cast<int>(windowFrames);
    } else if (decoder.resultLen == 0) {
      if (seek + decoder.seekDelta + 10 >= seekEnd) {
        decoder.resultLen = i + 1;
      } else {
        decoder.failed = true;
        return;
      }
    }
    decoder.completed = true;
    return;
  }
  if (i == nSteps - 1 && (decoder.resultLen == 0 || decoder.seekDelta < 1500)) decoder.failed = true;
}

// One try of a window at temperature t: the prompt, then one token a step for
// every running decoder. False when aborted.
bool Transcription::decodeAt(float t, int64_t seek, int64_t seekEnd, int64_t windowFrames, float& noSpeechProb) {
  rules.temperature = t;
  const int nActive = activeDecoders(t);
  resetDecoders(nActive, windowFrames);
  int promptLen = 0;
  if (!decodePrompt(t, nActive, promptLen, noSpeechProb)) return false;
  decoders[0].random = r.firstDecoderRandom;
  if (!decodeTokens(t, nActive, promptLen, seek, seekEnd, windowFrames)) return false;
  r.firstDecoderRandom = decoders[0].random;
  return true;
}

// Runs the window's prompt through the decoder: the no-speech probability at
// its start of transcript, and every active decoder's first distribution and
// cache.
bool Transcription::decodePrompt(float t, int nActive, int& promptLen, float& noSpeechProb) {
  size_t sotRow = 0;
  const std::vector<int32_t> prompt = windowPrompt(t, sotRow);
  promptLen = static_cast<int>(prompt.size());
  r.lastPrompt = prompt;
  r.caches[0].reset(h);
  std::vector<DecodeRow> rows;
  for (size_t i = 0; i < prompt.size(); ++i) {
    rows.push_back({prompt[i], static_cast<int32_t>(i), &r.caches[0], i == sotRow || i + 1 == prompt.size()});
  }
  if (aborted()) return false;
  const auto start = std::chrono::steady_clock::now();
  r.network->decode(rows, r.encoded, pool, logits);
  r.promptMs += elapsedMs(start);
  noSpeechProb = noSpeechProbability(logits.data(), h.nVocab, vocab.nosp);
  const float* lastLogits = logits.data() + (logits.size() / static_cast<size_t>(h.nVocab) - 1) * h.nVocab;
  Decoder& first = decoders[0];
  processLogits(vocab, model.nonSpeechTokens, rules, {&first.tokens, first.hasTs, first.seekDelta}, lastLogits, filter,
                first.dist);
  for (int j = 1; j < nActive; ++j) {
    decoders[static_cast<size_t>(j)].dist = first.dist;
    r.caches[static_cast<size_t>(j)].copyFrom(r.caches[0], h);
  }
  return true;
}

// The token steps after the prompt (greedy, sampled or beam) until every
// decoder completed or failed, or the step limit. False when aborted.
bool Transcription::decodeTokens(float t, int nActive, int promptLen, int64_t seek, int64_t seekEnd,
                                 int64_t windowFrames) {
  const bool beam = beamAt(t);
  std::vector<DecodeRow> rows;
  std::vector<int> rowDecoder;
  for (int i = 0; i < nSteps; ++i) {
    if (!beam) {
      sampleTokens(nActive, t);
    } else {
      beamStep(decoders, nActive, beamSize, i == 0, vocab, static_cast<int>(r.caches.size()), [&](int from, int to) {
        r.caches[static_cast<size_t>(to)].copyFrom(r.caches[static_cast<size_t>(from)], h);
      });
    }
    for (int j = 0; j < nActive; ++j) {
      Decoder& decoder = decoders[static_cast<size_t>(j)];
      if (decoder.completed || decoder.failed) continue;
      followToken(decoder, i, seek, seekEnd, windowFrames);
    }
    nextRows(nActive, promptLen + i, rows, rowDecoder);
    if (rows.empty() || i == nSteps - 1) break;
    if (aborted()) return false;
    const auto start = std::chrono::steady_clock::now();
    r.network->decode(rows, r.encoded, pool, logits);
    r.decodeMs += elapsedMs(start);
    ++r.decodeSteps;
    for (size_t row = 0; row < rowDecoder.size(); ++row) {
      Decoder& decoder = decoders[static_cast<size_t>(rowDecoder[row])];
      processLogits(vocab, model.nonSpeechTokens, rules, {&decoder.tokens, decoder.hasTs, decoder.seekDelta},
                    logits.data() + row * static_cast<size_t>(h.nVocab), filter, decoder.dist);
    }
  }
  return true;
}

// The decoder rows of the next step: each running decoder's last token at
// position; a decoder that ran out of text context fails.
void Transcription::nextRows(int nActive, int32_t position, std::vector<DecodeRow>& rows,
                             std::vector<int>& rowDecoder) {
  rows.clear();
  rowDecoder.clear();
  for (int j = 0; j < nActive; ++j) {
    Decoder& decoder = decoders[static_cast<size_t>(j)];
    if (decoder.completed || decoder.failed) continue;
    if (position >= h.nTextCtx) {
      decoder.failed = true;
      continue;
    }
    rows.push_back({decoder.tokens.back().id, position, &r.caches[static_cast<size_t>(decoder.cache)], true});
    rowDecoder.push_back(j);
  }
}

// Segment building: the window's tokens join the rolling context and become
// segments, which the new-segment callback hears of.
void Transcription::keepSegments(const Decoder& best, int64_t seek, int64_t seekEnd, int64_t windowEnd,
                                 float noSpeechProb) {
  for (const auto& token : best.tokens) r.pastTokens.push_back(token.id);
  const size_t before = r.segments.size();
  buildSegments(vocab, params, best, seek, std::min<int64_t>(seekEnd, seek + best.seekDelta), noSpeechProb, r.segments);
  if (params.single_segment) {
    for (size_t s = before; s < r.segments.size(); ++s) r.segments[s].t1 = windowEnd;
  }
  if (params.new_segment_callback && r.segments.size() > before) {
    params.new_segment_callback(ctx, nullptr, static_cast<int>(r.segments.size() - before),
                                params.new_segment_callback_user_data);
  }
}

// Window advance: where the best result's last timestamp points, or the whole
// window when the text ended on a lone timestamp.
int64_t Transcription::windowAdvance(const Decoder& best, bool kept, int64_t seek, int64_t seekEnd,
                                     int64_t windowFrames) const {
  int64_t seekDelta = best.seekDelta;
  if (kept) {
    const size_t n = best.tokens.size();
    const bool singleTimestampEnding = n >= 2 && vocab.isTimestamp(best.tokens[n - 1].id) &&
                                       !vocab.isTimestamp(best.tokens[n - 2].id) &&
                                       best.tokens[n - 1].id < vocab.size();
    if (singleTimestampEnding && params.max_tokens <= 0 && !params.single_segment) {
      seekDelta = std::min<int64_t>(seekEnd - seek, windowFrames);
    }
  }
  return std::clamp<int64_t>(seekDelta, 1, windowFrames);
}

}  // namespace

int runFull(whisper_context* ctx, Recognizer& r, const whisper_full_params& params, const float* samples,
            int nSamples) {
  WhisperModel& model = *r.model;
  r.segments.clear();
  r.encodeMs = r.decodeMs = r.promptMs = 0.0;
  r.decodeSteps = 0;

  const int threads = std::max(1, params.n_threads);
  if (!r.pool || r.pool->threads() != threads) r.pool = std::make_unique<compute::ThreadPool>(threads);

  if (samples != nullptr && nSamples > 0) {
    r.mel = computeLogMel(samples, nSamples, model.filters, model.hparams.nMels, threads);
  } else if (r.mel.data.empty()) {
    logLine(GGML_LOG_LEVEL_ERROR, "whisper_full: no audio and no mel to transcribe\n");
    return -2;
  }
  Transcription transcription(ctx, r, params, *r.pool);
  return transcription.run();
}

}  // namespace velquarin::whisper
