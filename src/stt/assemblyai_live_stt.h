// AssemblyAI's live engine: PCM16 chunks in, "Turn" messages out. A turn is
// final at its end (and, with formatting asked for, once formatted); the
// first final after `finalize` answers it.
#pragma once

#include <atomic>

#include "stt/live_stt_frame.h"

namespace velquarin::stt {

class AssemblyAiLiveStt final : public StreamingLiveStt {
 public:
  explicit AssemblyAiLiveStt(core::Clock& clock = core::steadyClock());
  ~AssemblyAiLiveStt() override { close(); }

  void finalize() override;

 private:
  Endpoint prepare(const EngineSetup& setup) override;
  void onConnected() override;
  void handleText(const std::string& text) override;

  std::string fallbackLanguage_;  // written by open only
  bool formatTurns_ = true;       // written by open only
  // A ForceEndpoint is waiting for its answer on the current connection.
  std::atomic<bool> finalizePending_{false};
};

}  // namespace velquarin::stt
