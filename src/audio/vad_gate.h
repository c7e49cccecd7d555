// Scores 32 ms frames of microphone audio with the Silero voice-activity
// model, carrying the network's state from frame to frame.
#pragma once

#include <cstddef>
#include <filesystem>

struct whisper_vad_context;

namespace velquarin::audio {

class VadGate {
 public:
  VadGate() = default;
  ~VadGate();
  VadGate(const VadGate&) = delete;
  VadGate& operator=(const VadGate&) = delete;

  // Loads the model and starts from a zero state. Throws std::runtime_error
  // when the file is missing or the runtime cannot load it.
  void load(const std::filesystem::path& modelPath);

  // Speech probability of the samples (one 512-sample frame), or -1 without
  // a model, without samples, or when the frame cannot be scored.
  float speechProbability(const float* samples, std::size_t count);

  // Clears the network's state, e.g. after a device change.
  void reset();

  bool loaded() const { return context_ != nullptr; }

 private:
  whisper_vad_context* context_ = nullptr;
};

}  // namespace velquarin::audio
