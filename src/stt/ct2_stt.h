// The second local engine: a Whisper model converted for CTranslate2 (a
// faster-whisper model folder: model.bin, config.json, vocabulary,
// tokenizer.json). It computes the log-mel features itself, decodes one fixed
// 30 s window per phrase with a width-5 beam search in a configured language
// (it never detects one) and turns the ids into text with the folder's own
// tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stt/mel_spectrogram.h"
#include "stt/stt_engine.h"
#include "stt/whisper_bpe.h"
#include "ct2/whisper.h"

namespace velquarin::stt {

// How the engine builds its model; tests stand in a failing GPU build.
using Ct2ModelFactory = std::function<std::unique_ptr<ct2::Whisper>(const std::string& directory, ct2::Device device,
                                                                    ct2::ComputeType computeType)>;
Ct2ModelFactory localCt2ModelFactory();

// The bands every phrase is sent with; models of 80 bands cannot take them.
inline constexpr std::int32_t kCt2MelBands = 128;

class Ct2Stt : public IStt {
 public:
  explicit Ct2Stt(Ct2ModelFactory factory = localCt2ModelFactory(), GpuProbe gpuProbe = hasCublas);
  ~Ct2Stt() override;
  Ct2Stt(const Ct2Stt&) = delete;
  Ct2Stt& operator=(const Ct2Stt&) = delete;

  void init(const EngineSetup& setup) override;
  SttResult transcribe(const float* samples, std::size_t count) override;
  void abort() override;
  std::string describe() const override;
  bool usesGpu() const override;

 private:
  void buildModel(bool useGpu);
  SttResult transcribeLoaded(const float* samples, std::size_t count);

  Ct2ModelFactory factory_;
  GpuProbe gpuProbe_;

  std::unique_ptr<ct2::Whisper> model_;
  MelSpectrogram mel_;
  WhisperBpe bpe_;
  std::filesystem::path modelDir_;
  EngineOptions options_;
  std::int32_t gpuMode_ = 0;
  std::int32_t endpointingMs_ = 0;
  bool usingGpu_ = false;
};

std::unique_ptr<IStt> makeCt2Stt();

// ---- The engine's pure rules, exposed for tests ---------------------------

// The configured language, or "pt" when none is set.
std::string ct2Language(const EngineOptions& options);
// The four prompt tokens for a language.
std::vector<std::string> ct2Prompt(const std::string& language);
// The generation options of every phrase.
ct2::WhisperOptions ct2TranscribeOptions();
// The first 3000 frames of every band, band-major: the window the model sees.
std::vector<float> ct2Window(const MelFeatures& features, std::int32_t bands);

}  // namespace velquarin::stt
