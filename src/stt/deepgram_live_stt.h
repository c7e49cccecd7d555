// Deepgram's live engine: every chunk of audio is one binary message of PCM16;
// results come back as "Results" messages.
#pragma once

#include "stt/live_stt_frame.h"

namespace velquarin::stt {

class DeepgramLiveStt final : public StreamingLiveStt {
 public:
  explicit DeepgramLiveStt(core::Clock& clock = core::steadyClock());
  ~DeepgramLiveStt() override { close(); }

 private:
  Endpoint prepare(const EngineSetup& setup) override;
  void handleText(const std::string& text) override;

  std::string fallbackLanguage_;  // written by open only
};

}  // namespace velquarin::stt
