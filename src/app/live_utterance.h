// The live utterance from its first piece to its completion: the merger's
// decisions, what of the utterance was typed, its number, the audio its rows
// report, and whether results are still taken. Results come on the engine's
// receive thread; span closes and the final's deadline on the live worker.
// Both may complete an utterance: whichever does, does it here, once, under
// this class's lock.
//
// Lock order: `mutex_` first. Inside it the typing desk's delivery lock is
// taken only to type a piece or the closing, and the diagnostics writer's
// for the rows, after the typing. `audioMutex_` is innermost and guards the
// ledger alone: the live worker takes it by itself for every chunk, so the
// audio keeps flowing to the engine while a piece is typed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/diagnostics_writer.h"
#include "app/dictation_host.h"
#include "app/live_audio_ledger.h"
#include "app/typing_desk.h"
#include "audio/live_result_merger.h"
#include "core/live_result.h"

namespace velquarin::app {

class LiveUtterance {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  LiveUtterance(DictationHost& host, TypingDesk& desk, DiagnosticsWriter& diagnostics);
  LiveUtterance(const LiveUtterance&) = delete;
  LiveUtterance& operator=(const LiveUtterance&) = delete;

  // A new run: a fresh merger and ledger, numbering from 1 when `addIndex`,
  // and results taken from now on. engineId and model go into the rows.
  void begin(std::string engineId, std::string model, bool addIndex);
  // From here on nothing more is typed, whatever still arrives; a piece
  // being typed is finished first. An utterance in progress stays unfinished.
  void stop();

  // The live worker, as it streams a span.
  void spanStarted(std::int64_t leadSilenceMs);
  void addSamples(const float* samples, std::size_t count);
  // A span closed at `at`: its number, for the deadline.
  std::int64_t spanClosed(TimePoint at);
  // The live worker at span `seq`'s deadline: completes the utterance unless
  // a newer span closed or it is complete already.
  void deadline(std::int64_t seq, TimePoint now);

  // The engine's receive thread: one result, arrived at `now`. A new final
  // piece is typed at once; the utterance it completes gets its suffix, its
  // record and its rows.
  void take(const stt::LiveResult& result, TimePoint now);

 private:
  // Under mutex_: types what `merge` brings and completes the utterance.
  void settle(const audio::LiveMerge& merge, TimePoint now);
  // Under mutex_, after the closing was typed: the rows, then a fresh utterance.
  void writeRows(std::string_view outcome, TimePoint now);

  DictationHost& host_;
  TypingDesk& desk_;
  DiagnosticsWriter& diagnostics_;

  std::mutex mutex_;
  std::string engineId_;  // for the rows
  std::string model_;
  bool accepting_ = false;  // false once stopping: nothing more is typed
  audio::LiveResultMerger merger_;
  UtteranceNumbers numbers_;
  TypedUtterance typed_;  // of the current utterance
  std::string language_;  // the last one a piece reported

  std::mutex audioMutex_;  // innermost
  LiveAudioLedger audio_;
};

}  // namespace velquarin::app
