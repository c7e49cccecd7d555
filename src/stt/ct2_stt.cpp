/*
 * Runs a CTranslate2 Whisper model on one phrase at a time. init loads the model through the
 * factory, on the GPU when the mode and the probe allow and on the CPU otherwise, falling back to
 * the CPU only in mode 0. It then loads the mel front end and the tokenizer and checks the model's
 * sizes, dropping the model if any of that fails. transcribe needs a loaded model: it computes mel
 * features, fits them into one 3000-frame window, decodes with the fixed prompt and options, and
 * turns the ids into trimmed text. Exceptions never leave transcribe; they are logged and give the
 * empty result.
 */
#include "stt/ct2_stt.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/sample_rate.h"
#include "core/text.h"
#include "stt/local_engine_checks.h"

namespace velquarin::stt {
namespace {

constexpr const char* kChannel = "ct2Stt";
// Frames in the one window every phrase is sent as; ct2Window pads or cuts the features to this
// length.
constexpr std::int32_t kWindowFrames = 3000;

// Every phrase goes out as one 30 s window of 128 bands behind the 4-token
// prompt; a model that cannot take them would fail each phrase, so say it
// once, at init.
void requireFitsTheEngine(const ct2::Whisper& model) {
  if (model.n_mels() != static_cast<std::size_t>(kCt2MelBands)) {
    throw std::runtime_error("this CT2 model takes " + std::to_string(model.n_mels()) +
                             " mel bands, but the engine sends " + std::to_string(kCt2MelBands) +
                             " \u2014 use a large-v3 or large-v3-turbo model folder");
  }
  // The check takes half the window's frames as audio positions: 3000 / 2 = 1500.
  const std::size_t windowPositions = kWindowFrames / 2;
  if (model.n_audio_ctx() < windowPositions) {
    throw std::runtime_error("this CT2 model has " + std::to_string(model.n_audio_ctx()) +
                             " audio positions (encoder/position_encodings), but the engine encodes " +
                             std::to_string(windowPositions) + " (30 s windows)");
  }
  // The prompt always has four entries, whatever the language, so "en" stands for any language
  // here; the model needs at least 4 + 1 = 5 text positions.
  const std::size_t promptAndOneToken = ct2Prompt("en").size() + 1;
  if (model.n_text_ctx() < promptAndOneToken) {
    throw std::runtime_error("this CT2 model has " + std::to_string(model.n_text_ctx()) +
                             " text positions (decoder/position_encodings), too few for the engine's " +
                             std::to_string(promptAndOneToken - 1) + "-token prompt and one token");
  }
}

}  // namespace

Ct2ModelFactory localCt2ModelFactory() {
  // Each model is built on device index 0 with the default replica pool; only the device and
  // compute type vary.
  return [](const std::string& directory, ct2::Device device, ct2::ComputeType computeType) {
    return std::make_unique<ct2::Whisper>(directory, device, computeType, std::vector<int>{0}, false,
                                          ct2::ReplicaPoolConfig{});
  };
}

std::string ct2Language(const EngineOptions& options) {
  // An empty language falls back to "pt"; the engine never asks the model to detect one.
  return options.language.empty() ? std::string("pt") : options.language;
}

std::vector<std::string> ct2Prompt(const std::string& language) {
  // The order is start, language, task, no timestamps; "pt", for example, gives "<|pt|>" as the
  // second token.
  return {"<|startoftranscript|>", "<|" + language + "|>", "<|transcribe|>", "<|notimestamps|>"};
}

ct2::WhisperOptions ct2TranscribeOptions() {
  ct2::WhisperOptions o;
  // The same options serve every phrase: a beam of width 5, one hypothesis whose score is returned
  // and becomes logProb, and at most 448 tokens.
  o.beam_size = 5;
  o.patience = 1.0f;
  o.length_penalty = 1.0f;
  o.repetition_penalty = 1.0f;
  o.no_repeat_ngram_size = 0;
  o.max_length = 448;
  o.sampling_topk = 1;
  o.sampling_temperature = 1.0f;
  o.num_hypotheses = 1;
  o.return_scores = true;
  o.return_logits_vocab = false;
  o.return_no_speech_prob = false;
  o.max_initial_timestamp_index = 50;
  o.suppress_blank = true;
  o.suppress_tokens = {-1};
  return o;
}

std::vector<float> ct2Window(const MelFeatures& features, std::int32_t bands) {
  // The buffer starts as zeros, so a short phrase is padded. For example, nLen 1200 copies 1200
  // values of band m to offset m * 3000 and leaves 1800 zeros; nLen 5000 copies only the first
  // 3000. features.data must hold bands * nLen values.
  std::vector<float> window(static_cast<std::size_t>(bands) * kWindowFrames, 0.0f);
  const std::int32_t frames = std::min(features.nLen, kWindowFrames);
  for (std::int32_t m = 0; m < bands; ++m) {
    const auto from = features.data.begin() + static_cast<std::ptrdiff_t>(m) * features.nLen;
    std::copy(from, from + frames, window.begin() + static_cast<std::ptrdiff_t>(m) * kWindowFrames);
  }
  return window;
}

Ct2Stt::Ct2Stt(Ct2ModelFactory factory, GpuProbe gpuProbe)
    : factory_(std::move(factory)), gpuProbe_(std::move(gpuProbe)) {}

Ct2Stt::~Ct2Stt() = default;

void Ct2Stt::buildModel(bool useGpu) {
  // The GPU build uses CUDA with float16, the CPU build float32.
  std::unique_ptr<ct2::Whisper> model = useGpu
                                            ? factory_(modelDir_.string(), ct2::Device::CUDA, ct2::ComputeType::FLOAT16)
                                            : factory_(modelDir_.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32);
  // model_ and usingGpu_ change only after the factory returns, so a throwing build leaves both as
  // they were.
  model_ = std::move(model);
  usingGpu_ = useGpu;
}

void Ct2Stt::init(const EngineSetup& setup) {
  modelDir_ = setup.modelPath;
  options_ = setup.options;
  gpuMode_ = setup.gpuMode;
  endpointingMs_ = setup.endpointingMs;

  if (!modelPathExists(modelDir_)) {
    throw std::runtime_error("CT2 model directory not found: " + modelDir_.string() +
                             " \u2014 convert with `ct2-transformers-converter` or download "
                             "`Systran/faster-whisper-large-v3-turbo`");
  }
  requireGpuWhenForced(gpuMode_, gpuProbe_);
  // Mode 2 never uses the GPU; any other mode uses it when the probe answers true.
  const bool useGpu = gpuMode_ != 2 && gpuProbe_();
  const auto loadStart = std::chrono::steady_clock::now();
  try {
    buildModel(useGpu);
  } catch (const std::exception& error) {
    // Only mode 0 retries on the CPU after a GPU build fails. A failing CPU build, or a GPU
    // failure in any other mode, leaves init by the exception.
    if (!useGpu || gpuMode_ != 0) throw;
    core::logWarn(kChannel, "GPU init failed; falling back to CPU", core::logField("msg", error.what()));
    buildModel(false);
  }
  core::logInfo(kChannel, "model loaded", core::logField("dir", modelDir_.filename().string()),
                core::logField("device", usingGpu_ ? "cuda" : "cpu"),
                core::logField("loadMs", millisecondsSince(loadStart)));

  // A folder that fails past its weights leaves no model behind: the
  // engine is either ready or holds nothing.
  try {
    mel_.initialize();
    bpe_.load(modelDir_ / "tokenizer.json");
    // This runs after the model is built, because it reads the model's dimensions.
    requireFitsTheEngine(*model_);
  } catch (...) {
    model_.reset();
    usingGpu_ = false;
    throw;
  }
}

SttResult Ct2Stt::transcribe(const float* samples, std::size_t count) {
  // A missing model (init not run, or failed), a null pointer or zero samples give the empty
  // result without a log line.
  if (!model_ || samples == nullptr || count == 0) return {};
  // This runs on the transcriber thread: nothing may escape it.
  try {
    return transcribeLoaded(samples, count);
  } catch (const std::exception& error) {
    // Logging is guarded too, so a failure while logging cannot leave this method either.
    try {
      core::logError(kChannel, "transcribe failed", core::logField("msg", error.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      core::logError(kChannel, "transcribe failed with unknown exception");
    } catch (...) {
    }
  }
  return {};
}

SttResult Ct2Stt::transcribeLoaded(const float* samples, std::size_t count) {
  const auto runStart = std::chrono::steady_clock::now();
  const MelFeatures features = mel_.compute(samples, count);
  // The input has shape [1, 128, 3000]: one batch entry of band-major frames.
  const ct2::StorageView view({1, kCt2MelBands, kWindowFrames}, ct2Window(features, kCt2MelBands));
  const std::string language = ct2Language(options_);

  auto futures = model_->generate(view, {ct2Prompt(language)}, ct2TranscribeOptions());
  // One prompt gives one batch entry, so only the first future is read; an empty list gives the
  // empty result.
  if (futures.empty()) return {};
  const ct2::WhisperGenerationResult result = futures.front().get();
  // No sequence, or an empty first sequence, gives the empty result without a log line.
  if (result.sequences_ids.empty() || result.sequences_ids.front().empty()) return {};

  const std::vector<std::size_t>& ids = result.sequences_ids.front();
  // The tokenizer takes int32 ids, so the model's size_t ids are converted one by one.
  const std::vector<std::int32_t> tokens(ids.begin(), ids.end());
  const std::string text = core::trimWhitespace(bpe_.decode(tokens));
  // The best hypothesis's score, or 0 when no scores came back.
  const float logProb = result.scores.empty() ? 0.0f : result.scores.front();
  core::logInfo(kChannel, "transcribed", core::logField("samples", count),
                core::logField("audioMs", count * 1000 / core::kSampleRate),
                core::logField("runMs", millisecondsSince(runStart)),
                core::logField("logProb", static_cast<double>(logProb)), core::logField("nTokens", ids.size()));

  SttResult out;
  out.text = text;
  out.language = language;
  out.logProb = logProb;
  // The model gives no per-phrase confidence, so it is always 1.0 here; logProb carries the score.
  out.confidence = 1.0;
  return out;
}

void Ct2Stt::abort() {}  // a running generation always runs to its end

std::string Ct2Stt::describe() const { return "ctranslate2"; }

bool Ct2Stt::usesGpu() const { return usingGpu_; }

std::unique_ptr<IStt> makeCt2Stt() { return std::make_unique<Ct2Stt>(); }

}  // namespace velquarin::stt
