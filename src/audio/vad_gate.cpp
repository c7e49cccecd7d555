/*
 * Owns one VAD context: load builds it and replaces any earlier one, speechProbability scores
 * frames while keeping the network's state across calls, and reset clears that state.
 */
#include "audio/vad_gate.h"

#include <climits>
#include <stdexcept>

#include "core/log.h"
#include "whisper/runtime_log.h"
#include "whisper/whisper.h"

namespace velquarin::audio {
namespace {
constexpr const char* kChannel = "vadGate";
}  // namespace

VadGate::~VadGate() { whisper_vad_free(context_); }

void VadGate::load(const std::filesystem::path& modelPath) {
  if (!std::filesystem::exists(modelPath)) {
    throw std::runtime_error("Silero VAD model not found at: " + modelPath.string());
  }
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  // Collects what the runtime reports during the load, so the exception can carry its reason.
  whisper::RuntimeErrorCapture runtimeErrors;
  whisper_vad_context* context = whisper_vad_init_from_file_with_params(modelPath.string().c_str(), params);
  if (context == nullptr) {
    const std::string& reason = runtimeErrors.lastError();
    throw std::runtime_error("Silero VAD model could not be loaded from: " + modelPath.string() +
                             (reason.empty() ? std::string() : " \u2014 " + reason));
  }
  whisper_vad_free(context_);  // a second load replaces the first model rather than leaking it
  context_ = context;
  // Starts the new model from a zero state.
  reset();
  core::logInfo(kChannel, "vad loaded", core::logField("file", modelPath.filename().string()));
}

float VadGate::speechProbability(const float* samples, std::size_t count) {
  // The runtime takes an int count, so larger counts are refused rather than narrowed.
  if (context_ == nullptr || samples == nullptr || count == 0 || count > INT_MAX) return -1.0f;
  // The state is not reset here, so frames must arrive in stream order.
  if (!whisper_vad_detect_speech_no_reset(context_, samples, static_cast<int>(count))) return -1.0f;
  const int n = whisper_vad_n_probs(context_);
  const float* probs = whisper_vad_probs(context_);
  if (n <= 0 || probs == nullptr) return -1.0f;
  // The newest probability is the one for the latest samples.
  return probs[n - 1];
}

void VadGate::reset() {
  if (context_ != nullptr) whisper_vad_reset_state(context_);
}

}  // namespace velquarin::audio
