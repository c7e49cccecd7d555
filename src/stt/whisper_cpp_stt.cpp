/*
 * Runs a local ggml Whisper model through the WhisperRuntime function table. init frees any
 * earlier model, loads the new one, optionally falling back from GPU to processor, rejects models
 * with a short audio context and runs a warm-up decode. transcribe then decodes one phrase with
 * the parameters from whisper_cpp_rules, reads back the segments and token log probabilities, and
 * passes them through joinSegments and collapseRepeats. abort may be called from another thread:
 * it sets an atomic flag that the runtime polls through abortRequested during the decode.
 */
#include "stt/whisper_cpp_stt.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/sample_rate.h"
#include "core/text.h"
#include "stt/local_engine_checks.h"
#include "stt/whisper_cpp_rules.h"
#include "whisper/runtime_log.h"

namespace velquarin::stt {
namespace {

constexpr const char* kChannel = "whisperCppStt";

}  // namespace

WhisperCppStt::WhisperCppStt(WhisperRuntime runtime, GpuProbe gpuProbe)
    : runtime_(runtime), gpuProbe_(std::move(gpuProbe)) {}

WhisperCppStt::~WhisperCppStt() { releaseModel(); }

// Frees the context at most once, and nulls it so that a later init or the destructor does not
// free it again.
void WhisperCppStt::releaseModel() {
  if (context_ != nullptr) {
    runtime_.free(context_);
    context_ = nullptr;
  }
}

void WhisperCppStt::init(const EngineSetup& setup) {
  // The previous model is freed before anything can throw, so a failed init leaves no model loaded
  // and transcribe returns empty results.
  releaseModel();
  usingGpu_ = false;
  largeModel_ = false;

  modelPath_ = setup.modelPath;
  options_ = setup.options;
  gpuMode_ = setup.gpuMode;
  endpointingMs_ = setup.endpointingMs;

  if (!modelPathExists(modelPath_)) {
    throw std::runtime_error("whisper model not found at: " + modelPath_.string() +
                             " \u2014 pre-download via the README curl command (V1.1 will auto-download)");
  }

  requireGpuWhenForced(gpuMode_, gpuProbe_);

  whisper_context_params contextParams = whisper_context_default_params();
  // Mode 2 never asks for the GPU. Any other mode asks only when the probe reports one.
  contextParams.use_gpu = gpuMode_ != 2 && gpuProbe_();
  contextParams.flash_attn = false;
  const auto loadStart = std::chrono::steady_clock::now();

  const std::string path = modelPath_.string();
  whisper::RuntimeErrorCapture runtimeErrors;
  whisper_context* context = runtime_.initFromFile(path.c_str(), contextParams);
  // Only mode 0 retries on the processor after a GPU load returns null. localWhisperRuntime always
  // refuses GPU loads, so with it this retry is how mode 0 ends up on the processor.
  if (context == nullptr && contextParams.use_gpu && gpuMode_ == 0) {
    core::logWarn(kChannel, "GPU init failed; falling back to CPU");
    contextParams.use_gpu = false;
    contextParams.flash_attn = false;
    context = runtime_.initFromFile(path.c_str(), contextParams);
  }
  // The runtime's last logged error is preferred as the message, because the null return alone
  // gives no reason.
  if (context == nullptr) {
    const std::string reason = runtimeErrors.lastError();
    throw std::runtime_error(reason.empty() ? "whisper_init_from_file_with_params returned null" : reason);
  }

  // The context is freed here because it has not yet been stored in context_, so releaseModel
  // would not reach it.
  if (const int audioContext = runtime_.audioContext(context); audioContext < kWhisperMaxAudioContext) {
    runtime_.free(context);
    throw std::runtime_error("this model has n_audio_ctx " + std::to_string(audioContext) +
                             ", but the engine encodes up to " + std::to_string(kWhisperMaxAudioContext) +
                             " audio positions (30 s windows) \u2014 use a released Whisper model file");
  }

  context_ = context;
  usingGpu_ = contextParams.use_gpu;
  largeModel_ = isLargeModelFile(modelPath_);
  core::logInfo(kChannel, "model loaded", core::logField("file", modelPath_.filename().string()),
                core::logField("gpu", core::yesNo(usingGpu_)), core::logField("large", core::yesNo(largeModel_)),
                core::logField("loadMs", millisecondsSince(loadStart)));

  // The first decode pays for allocations and page faults; do it before the
  // user's first phrase. Its result does not matter.
  try {
    // Only an exception from the runtime counts as a failed warm-up. The return code of this call
    // is not checked.
    const std::vector<float> silence(kWhisperWarmupSamples, 0.0f);
    runtime_.full(context_, whisperWarmupParams(options_), silence.data(), static_cast<int>(silence.size()));
  } catch (const std::exception& error) {
    // A model that cannot even decode silence is no use; say so as an init error.
    releaseModel();
    usingGpu_ = false;
    throw std::runtime_error(std::string("whisper warm-up failed: ") + error.what());
  }
}

SttResult WhisperCppStt::transcribe(const float* samples, std::size_t count) {
  // Returns an empty result without decoding when no model is loaded or there is no audio.
  if (context_ == nullptr || samples == nullptr || count == 0) return {};
  // The flag is cleared at the start of each phrase, so an abort that arrives before this line is
  // lost.
  abortFlag_.store(false);
  // This runs on the transcriber thread: nothing may escape it.
  try {
    return transcribeLoaded(samples, count);
  } catch (const std::exception& error) {
    try {
      core::logError(kChannel, "transcribe failed", core::logField("msg", error.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      core::logError(kChannel, "transcribe failed", core::logField("msg", "unknown error"));
    } catch (...) {
    }
  }
  return {};
}

SttResult WhisperCppStt::transcribeLoaded(const float* samples, std::size_t count) {
  const whisper_full_params params =
      whisperTranscribeParams(largeModel_, count, options_, &WhisperCppStt::abortRequested, this);
  const auto runStart = std::chrono::steady_clock::now();
  whisper::RuntimeErrorCapture runtimeErrors;
  // The runtime takes an int count, so a longer buffer is cut to INT_MAX samples.
  const int rc = runtime_.full(context_, params, samples, static_cast<int>(std::min<std::size_t>(count, INT_MAX)));
  const std::int64_t runMs = millisecondsSince(runStart);

  // The flag is checked before the return code, so an aborted run returns empty even if the
  // runtime reported success.
  if (abortFlag_.load()) {
    core::logInfo(kChannel, "transcribe aborted", core::logField("runMs", runMs));
    return {};
  }
  if (rc != 0) {
    const std::string& reason = runtimeErrors.lastError();
    core::logWarn(kChannel, "whisper_full failed", core::logField("rc", rc),
                  core::logField("msg", reason.empty() ? "the runtime gave no reason" : reason));
    return {};
  }

  // A negative segment count from the runtime is treated as no segments.
  std::vector<DecodedSegment> segments(std::max(0, runtime_.segmentCount(context_)));
  for (int s = 0; s < static_cast<int>(segments.size()); ++s) {
    DecodedSegment& segment = segments[s];
    segment.text = runtime_.segmentText(context_, s);
    segment.t0 = runtime_.segmentT0(context_, s);
    segment.t1 = runtime_.segmentT1(context_, s);
    const int tokens = runtime_.tokenCount(context_, s);
    for (int t = 0; t < tokens; ++t) segment.tokenLogProbs.push_back(runtime_.tokenData(context_, s, t).plog);
  }
  const JoinedSegments joined = joinSegments(segments);

  // Trimming comes first, so the "collapsed" log field reflects only removed repeats and not
  // trimmed white space.
  const std::string trimmed = core::trimWhitespace(joined.text);
  std::string text = collapseRepeats(trimmed);
  const bool collapsed = text != trimmed;
  // For example, at 16 kHz, 24000 samples give 1500 ms.
  const std::size_t audioMs = count * 1000 / core::kSampleRate;
  core::logInfo(kChannel, "transcribed", core::logField("samples", count), core::logField("audioMs", audioMs),
                core::logField("runMs", runMs), core::logField("logProb", static_cast<double>(joined.logProb)),
                core::logField("collapsed", core::yesNo(collapsed)));

  SttResult result;
  result.text = std::move(text);
  result.language = options_.language;
  result.logProb = joined.logProb;
  // Fixed at 1.0 whatever the log probability.
  result.confidence = 1.0;
  return result;
}

void WhisperCppStt::abort() { abortFlag_.store(true); }

std::string WhisperCppStt::describe() const { return "whisper.cpp"; }

bool WhisperCppStt::usesGpu() const { return usingGpu_; }

// Called by the runtime during full with the user data set in transcribeLoaded. It only reads the
// atomic flag.
bool WhisperCppStt::abortRequested(void* engine) { return static_cast<WhisperCppStt*>(engine)->abortFlag_.load(); }

std::unique_ptr<IStt> makeWhisperCppStt() { return std::make_unique<WhisperCppStt>(); }

}  // namespace velquarin::stt
