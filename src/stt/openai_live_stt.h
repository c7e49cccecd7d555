// OpenAI's live engine. It streams nothing while the user speaks: it keeps
// the span's samples and sends them all at the span's close, then the
// transcript comes back as deltas (interim) and one completed event (final).
#pragma once

#include <cstdint>
#include <vector>

#include "stt/live_stt_frame.h"

namespace velquarin::stt {

class OpenAiLiveStt final : public LiveSttFrame {
 public:
  explicit OpenAiLiveStt(core::Clock& clock = core::steadyClock());
  ~OpenAiLiveStt() override { close(); }

  void sendAudio(const float* samples, std::size_t count) override;
  void finalize() override;
  void keepAlive() override {}

  // The most interim text one utterance may gather. Far more than anyone
  // says in one breath; past it the deltas are a fault of the peer, and
  // copying all of it into every result would grow without end.
  static constexpr std::size_t kMaxPendingTextBytes = 64 * 1024;

 private:
  Endpoint prepare(const EngineSetup& setup) override;
  void onConnected() override;
  void logOpened(const EngineSetup& setup) override;
  void handleText(const std::string& text) override;

  std::vector<float> pendingSamples_;  // live worker only
  std::string pendingText_;            // receive thread only
  bool pendingOverflowed_ = false;     // receive thread only: the rest of this utterance's deltas are dropped
  std::uint64_t completedCount_ = 0;   // receive thread only
};

}  // namespace velquarin::stt
