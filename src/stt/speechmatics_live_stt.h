// Speechmatics' live engine: audio flows only once the provider has accepted
// the start message, and every audio message counts towards the sequence
// number the end message reports. Results are final transcripts only, with
// no end-of-speech flag: the application's deadline ends each utterance.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sample_rate.h"
#include "stt/live_stt_frame.h"

namespace velquarin::stt {

class SpeechmaticsLiveStt final : public LiveSttFrame {
 public:
  // 2.5 s of silence: what `finalize` sends to flush the last words.
  static constexpr std::size_t kFinalizeSilenceSamples = core::kSampleRate * 5 / 2;

  explicit SpeechmaticsLiveStt(core::Clock& clock = core::steadyClock());
  ~SpeechmaticsLiveStt() override { close(); }

  void sendAudio(const float* samples, std::size_t count) override;
  void finalize() override;
  void keepAlive() override {}

 private:
  Endpoint prepare(const EngineSetup& setup) override;
  void onConnected() override;
  void logOpened(const EngineSetup& setup) override;
  std::optional<std::string> endMessage() override;
  void handleText(const std::string& text) override;
  bool sessionReady() const override { return sessionAccepted_; }
  void sendCounted(const float* samples, std::size_t count);

  std::string startMessage_;      // written by open only
  std::string fallbackLanguage_;  // written by open only
  std::uint64_t seqNo_ = 0;       // under the socket lock
  std::atomic<bool> sessionAccepted_{false};
};

}  // namespace velquarin::stt
