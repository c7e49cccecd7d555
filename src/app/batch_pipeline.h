// The batch road from scored frames to typed text: the span gate (fed by the
// audio worker through FrameSink), the grouper worker that joins spans into
// phrases, and the transcriber worker that sends each phrase to the engine,
// shapes the answer and delivers it through the typing desk, with the
// utterance's metrics and transcript rows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "app/audio_queue.h"
#include "app/audio_session.h"
#include "app/diagnostics_writer.h"
#include "app/dictation_host.h"
#include "app/typing_desk.h"
#include "audio/phrase_grouper.h"
#include "audio/span_gate.h"
#include "core/clock.h"
#include "stt/stt_engine.h"

namespace velquarin::app {

// What one start of the batch road works with.
struct BatchRun {
  stt::IStt* engine = nullptr;  // owned by the caller, kept across starts
  std::string engineId;         // for the metrics rows
  std::string model;
  bool localEngine = true;  // local engines report no confidence to the tray
  bool addIndex = false;    // "(N) " before each typed text
};

class BatchPipeline final : public FrameSink {
 public:
  BatchPipeline(DictationHost& host, TypingDesk& desk, DiagnosticsWriter& diagnostics, core::Clock& clock);
  ~BatchPipeline() override;
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;

  // GUI thread, while stopped.
  void configure(const audio::VadSettings& vad, const audio::PhrasingSettings& phrasing);
  // Fresh gates and queues, numbering from 1, and the two workers.
  void start(BatchRun run);
  // The workers see their stop and a transcription in flight is aborted;
  // nothing it returns is typed.
  void requestStop();
  // After requestStop: joins the workers and empties gates and queues.
  void join();
  void stop() {
    requestStop();
    join();
  }

  // After start: speech another road held, as spans to phrase and type.
  void takeSpans(std::vector<audio::Span> spans);

  // FrameSink (audio worker).
  void takeFrame(const float* samples, std::size_t count, float probability) override;
  void resetGate() override;

 private:
  void grouperWorker();
  void phraseWorker();
  void pushPhrase(audio::Phrase phrase);
  void transcribePhrase(audio::Phrase phrase);
  // Under the delivery lock; returns the utterance's outcome: "audio stopped"
  // when the road was stopped meanwhile (nothing is typed then), else what
  // became of the utterance (reportUtterance).
  std::string deliver(const stt::SttResult& result, const std::string& raw, UtteranceMetrics& metrics);
  core::Clock::TimePoint now() const { return clock_.now(); }

  DictationHost& host_;
  TypingDesk& desk_;
  DiagnosticsWriter& diagnostics_;
  core::Clock& clock_;

  audio::VadSettings vad_;
  audio::PhrasingSettings phrasing_;
  audio::SpanGate spanGate_;
  AudioQueue<audio::Span> spanQueue_;
  audio::PhraseGrouper phraseGrouper_;
  AudioQueue<audio::Phrase> phraseQueue_;

  BatchRun run_;
  UtteranceNumbers numbers_;  // the transcriber's, and start's while it is stopped

  std::thread grouperThread_;
  std::atomic<bool> grouperRunning_{false};
  std::thread transcriberThread_;
  std::atomic<bool> transcriberRunning_{false};
  std::atomic<bool> transcriberDone_{true};
};

}  // namespace velquarin::app
