// The live road from scored frames to typed text: the live span gate (fed by
// the audio worker through FrameSink), the live worker that streams each
// span's audio to the open live engine, keeps the connection alive in
// silence, asks for the span's final at its close and ends the utterance 2 s
// later if the provider has not. The engine's results (its receive thread
// calls onLiveResult) and the deadlines go to the LiveUtterance, which types
// and completes each utterance.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_queue.h"
#include "app/audio_session.h"
#include "app/diagnostics_writer.h"
#include "app/dictation_host.h"
#include "app/live_utterance.h"
#include "app/typing_desk.h"
#include "audio/live_span_gate.h"
#include "audio/span_gate.h"
#include "core/clock.h"
#include "stt/live_stt.h"

namespace velquarin::app {

// What one start of the live road works with.
struct LiveRun {
  stt::ILiveStt* engine = nullptr;  // opened by the caller, closed before join
  std::string engineId;             // for the metrics rows
  std::string model;
  bool addIndex = false;  // "(N) " before each utterance's first piece
  // The engine's first connection failed (with its reason); called once, on
  // the live worker, which from then on takes no more audio.
  std::function<void(const std::string& reason)> unavailable;
};

class LivePipeline final : public FrameSink {
 public:
  // The deadline after a span's close, the silence before a keep-alive, and
  // how often the worker looks at a link that is not up yet.
  static constexpr std::chrono::milliseconds kLinkLook{20};
  static constexpr std::chrono::milliseconds kFinalDeadline{2000};
  static constexpr std::chrono::milliseconds kKeepAliveAfter{3000};

  LivePipeline(DictationHost& host, TypingDesk& desk, DiagnosticsWriter& diagnostics, core::Clock& clock);
  ~LivePipeline() override;
  LivePipeline(const LivePipeline&) = delete;
  LivePipeline& operator=(const LivePipeline&) = delete;

  // GUI thread, while stopped.
  void configure(const audio::VadSettings& vad);
  // Before the engine opens: a fresh gate, queue and utterance, numbering
  // from 1; results are taken from now on.
  void begin(LiveRun run);
  // The live worker.
  void startWorker();
  // From here on nothing more is typed, whatever still arrives.
  void requestStop();
  // After requestStop and the engine's close: joins the worker and empties
  // gate and queue. An utterance in progress is left unfinished.
  void join();
  void stop() {
    requestStop();
    join();
  }
  // When the engine never connected: stops the worker and hands over the
  // speech held for it, as spans. The audio worker must feed another sink
  // first; what is still in the gate is left there.
  std::vector<audio::Span> takeHeldSpeech();

  // The engine's result callback (its receive thread).
  void onLiveResult(const stt::LiveResult& result);

  // FrameSink (audio worker).
  void takeFrame(const float* samples, std::size_t count, float probability) override;
  void resetGate() override;

 private:
  void liveWorker(std::chrono::steady_clock::time_point started);
  // Until the engine's link is up the audio waits in the queue; false while
  // it is not.
  bool linkUp(bool& reported);
  void takeChunk(audio::LiveChunk chunk, std::chrono::steady_clock::time_point& deadline, bool& deadlineArmed,
                 std::int64_t& spanSeq);
  core::Clock::TimePoint now() const { return clock_.now(); }

  DiagnosticsWriter& diagnostics_;
  core::Clock& clock_;

  audio::VadSettings vad_;
  audio::LiveSpanGate gate_;
  AudioQueue<audio::LiveChunk> queue_;
  LiveRun run_;

  LiveUtterance utterance_;

  std::vector<float> spanAudio_;  // worker only: the span, for the WAV files
  std::thread worker_;
  std::atomic<bool> running_{false};
};

}  // namespace velquarin::app
