// The default engine: a ggml Whisper model run on this machine.
//
// init loads the model once and warms it up; each transcribe decodes one whole
// phrase, joins the decoder's segments into one line with an average log
// probability, and removes runs of repeated words and phrases (the rules of
// each step are in whisper_cpp_rules.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "stt/stt_engine.h"
#include "stt/whisper_runtime.h"
#include "whisper/whisper.h"

namespace velquarin::stt {

class WhisperCppStt : public IStt {
 public:
  explicit WhisperCppStt(WhisperRuntime runtime = localWhisperRuntime(), GpuProbe gpuProbe = hasCublas);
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

}  // namespace velquarin::stt
