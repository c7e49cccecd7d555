// The default engine: a ggml Whisper model run on this machine.
//
// init loads the model once and warms it up; each transcribe decodes one whole
// phrase, joins the decoder's segments into one line with an average log
// probability, and removes runs of repeated words and phrases.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stt/stt_engine.h"
#include "stt/whisper_runtime.h"
#include "whisper/whisper.h"

namespace velquarin::stt {

class WhisperCppStt : public IStt {
 public:
  explicit WhisperCppStt(WhisperRuntime runtime = localWhisperRuntime(),
                         GpuProbe gpuProbe = hasCublas);
  ~WhisperCppStt() override;
  WhisperCppStt(const WhisperCppStt&) = delete;
  WhisperCppStt& operator=(const WhisperCppStt&) = delete;

  void init(const EngineSetup& setup) override;
  SttResult transcribe(const float* samples, std::size_t count) override;
  void abort() override;
  std::string describe() const override;
  bool usesGpu() const override;

  // The decoder's abort callback; `engine` is the WhisperCppStt.
  static bool abortRequested(void* engine);

 private:
  SttResult transcribeLoaded(const float* samples, std::size_t count);
  void releaseModel();

  WhisperRuntime runtime_;
  GpuProbe gpuProbe_;

  whisper_context* context_ = nullptr;
  std::filesystem::path modelPath_;
  EngineOptions options_;
  std::int32_t gpuMode_ = 0;
  std::int32_t endpointingMs_ = 0;
  bool usingGpu_ = false;
  bool largeModel_ = false;
  std::atomic<bool> abortFlag_{false};
};

std::unique_ptr<IStt> makeWhisperCppStt();

// ---- The engine's pure rules, exposed for tests ---------------------------

// Encoder positions for a phrase: 20 ms each plus a margin, within 256..1500.
int whisperAudioContext(std::size_t sampleCount);
// The most a phrase asks for: a whole 30 s window. A model with fewer would
// fail every phrase longer than it covers.
inline constexpr int kWhisperMaxAudioContext = 1500;

// Whether the model file's name marks a large model (beam search pays off there).
bool isLargeModelFile(const std::filesystem::path& modelPath);

// The decode settings for one phrase. The returned params point into
// `options` (language, prompt), which must outlive them.
whisper_full_params whisperTranscribeParams(bool largeModel, std::size_t sampleCount,
                                            const EngineOptions& options,
                                            ggml_abort_callback abortCallback,
                                            void* abortUserData);

// The warm-up decode at init: this many samples of silence (0.5 s).
inline constexpr std::size_t kWhisperWarmupSamples = 8000;

// The settings of the warm-up decode at init: the encoder at the size a phrase
// of that length gets, a few tokens, no temperature fallback. It pays for the
// first allocations and page faults without keeping the caller busy for long.
whisper_full_params whisperWarmupParams(const EngineOptions& options);

// One decoded segment as the runtime reports it (times in centiseconds).
struct DecodedSegment {
  const char* text = nullptr;  // null segments are skipped
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  std::vector<float> tokenLogProbs;
};

struct JoinedSegments {
  std::string text;
  float logProb = 0.0f;
};

// The segments' texts back to back, and their duration-weighted mean token log
// probability (-10 when there is no duration to weigh by).
JoinedSegments joinSegments(const std::vector<DecodedSegment>& segments);

// Removes runs of a repeated word (three or more) or phrase (two or more),
// keeping the first copy and the last copy's closing punctuation. Text with
// nothing to collapse comes back byte for byte.
std::string collapseRepeats(std::string_view text);

}  // namespace velquarin::stt
