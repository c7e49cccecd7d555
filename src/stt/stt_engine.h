// The batch speech engine interface: one phrase of audio in, one line of text
// out. Local and cloud engines alike are built by makeStt and initialised once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/engine_options.h"
#include "stt/cublas_probe.h"

namespace velquarin::stt {

struct SttResult {
  std::string text;      // UTF-8; empty when nothing was recognised or the call failed
  std::string language;  // reported, or for local engines the configured code
  float logProb = 0.0f;  // average log probability; 0 when the engine has none
  double confidence = 1.0;
};

struct EngineSetup {
  std::filesystem::path modelPath;  // local engines: models folder / EngineOptions::model
  EngineOptions options;
  std::int32_t gpuMode = 0;        // 0 probe and fall back, 1 force the GPU, 2 processor only
  std::int32_t endpointingMs = 0;  // live engines only
};

// What init throws when a setting the user enters keeps the engine from
// starting, so that the program can point at that setting; what() is the
// text for the log.
class EngineSettingError : public std::runtime_error {
 public:
  // `endpoint`: the provider field (Azure's resource name, Speechmatics' region).
  enum class Setting { apiKey, endpoint };

  EngineSettingError(Setting setting, bool missing, const std::string& message)
      : std::runtime_error(message), setting_(setting), missing_(missing) {}

  Setting setting() const { return setting_; }
  // True when the setting is empty; false when it is set but unusable.
  bool missing() const { return missing_; }

 private:
  Setting setting_;
  bool missing_;
};

class IStt {
 public:
  virtual ~IStt() = default;

  // Loads or checks what the engine needs; throws std::runtime_error with the
  // message for the log. A second call first releases what the first loaded.
  virtual void init(const EngineSetup& setup) = 0;

  // Blocking; 16 kHz mono samples in -1..1. Uninitialised, null or empty input
  // gives the default result without a log line. Failures are logged by the
  // engine and give an empty text; nothing is thrown.
  virtual SttResult transcribe(const float* samples, std::size_t count) = 0;

  // Safe from any thread while transcribe runs on another.
  virtual void abort() = 0;

  // A short engine name for log lines.
  virtual std::string describe() const = 0;
  // True when the loaded model runs on the GPU; false before init.
  virtual bool usesGpu() const = 0;
};

// The engine for `kind` (its row in engine_catalog.h), uninitialised;
// whisper.cpp for any value outside the nine kinds.
std::unique_ptr<IStt> makeStt(EngineKind kind);

}  // namespace velquarin::stt
