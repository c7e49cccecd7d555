/*
 * Carries audio along the live road on three threads. The audio worker pushes scored frames
 * through the span gate into the queue; the live worker pops chunks, streams them to the engine
 * and arms a final deadline at each span close; the engine's receive thread hands results to the
 * utterance. begin must come before startWorker, and a run ends with requestStop and join, or with
 * takeHeldSpeech when the link never came up, which returns the queued audio as spans for batch.
 */
#include "app/live_pipeline.h"

#include <ctime>
#include <exception>

#include "core/log.h"
#include "core/sample_rate.h"

namespace velquarin::app {

namespace {

constexpr std::string_view kChannel = "velquarinApp";
// The wait passed to each queue pop, so that in silence the loop still comes back to check
// running_, the deadline and the keep-alive.
constexpr int kLiveWaitMs = 100;

// The live result line comes with every result a provider sends: its
// switches take one letter.
const char* yOrN(bool on) { return on ? "y" : "n"; }

}  // namespace

// ---------------------------------------------------------------- pipeline

LivePipeline::LivePipeline(DictationHost& host, TypingDesk& desk, DiagnosticsWriter& diagnostics, core::Clock& clock)
    : diagnostics_(diagnostics), clock_(clock), utterance_(host, desk, diagnostics) {}

LivePipeline::~LivePipeline() { stop(); }

void LivePipeline::configure(const audio::VadSettings& vad) {
  vad_ = vad;
  gate_.configure(vad_);
}

void LivePipeline::begin(LiveRun run) {
  run_ = std::move(run);
  // Each run reapplies the stored settings to the gate, and the queue and span audio are emptied,
  // so nothing from an earlier run is streamed.
  gate_.configure(vad_);
  queue_.clear();
  utterance_.begin(run_.engineId, run_.model, run_.addIndex);
  spanAudio_.clear();
}

void LivePipeline::startWorker() {
  running_ = true;
  // started is read on the starting thread, so with no audio sent the first keep-alive comes
  // kKeepAliveAfter (3 s) after the start.
  worker_ = std::thread([this, started = now()] { liveWorker(started); });
}

void LivePipeline::requestStop() {
  running_ = false;
  utterance_.stop();
  queue_.wakeAll();
}

void LivePipeline::join() {
  if (worker_.joinable()) worker_.join();
  // Only the pointer is cleared; the caller opened the engine and closes it.
  run_.engine = nullptr;  // the engine goes before the next start
  gate_.reset();
  queue_.clear();
}

void LivePipeline::takeFrame(const float* samples, std::size_t count, float probability) {
  audio::LiveChunk chunk = gate_.push(samples, count, probability);
  // A chunk with neither samples nor a span end carries nothing for the worker, so it is not
  // queued.
  if (!chunk.samples.empty() || chunk.spanEnd) queue_.push(std::move(chunk));
}

void LivePipeline::resetGate() { gate_.reset(); }

void LivePipeline::liveWorker(std::chrono::steady_clock::time_point started) {
  try {
    auto lastSend = started;
    std::chrono::steady_clock::time_point deadline;
    bool deadlineArmed = false;
    std::int64_t spanSeq = 0;
    bool linked = false;
    bool reported = false;
    while (running_) {
      // Until the link is up no chunk is popped: the audio waits in the queue, and the link is
      // looked at every kLinkLook (20 ms). Once up, linked stays true and the link is not looked
      // at again.
      if (!linked) {
        linked = linkUp(reported);
        if (!linked) {
          std::this_thread::sleep_for(kLinkLook);
          continue;
        }
      }
      // Disarming before the call makes each armed deadline fire once; it is checked on each pass,
      // so it fires at most about one queue wait late.
      if (deadlineArmed && now() >= deadline) {
        deadlineArmed = false;
        utterance_.deadline(spanSeq, now());
      }
      std::optional<audio::LiveChunk> chunk =
          popReportingDrops(queue_, "live queue overflow \u2014 oldest audio dropped", kLiveWaitMs);
      if (!chunk) {
        // A keep-alive goes only after more than 3 s with nothing sent: e.g. last chunk at t=0,
        // empty pops until past t=3 s, then one keepAlive, and lastSend starts the 3 s count
        // again.
        if (run_.engine && now() - lastSend > kKeepAliveAfter) {
          run_.engine->keepAlive();
          lastSend = now();
        }
        continue;
      }
      // Any chunk counts as traffic, even a span end with no samples.
      lastSend = now();
      takeChunk(std::move(*chunk), deadline, deadlineArmed, spanSeq);
    }
  } catch (const std::exception& e) {
    core::logError(kChannel, "live worker stopped", core::logField("msg", e.what()));
  } catch (...) {
    core::logError(kChannel, "live worker stopped on a non-standard exception");
  }
}

bool LivePipeline::linkUp(bool& reported) {
  const stt::LiveLink link = run_.engine ? run_.engine->link() : stt::LiveLink{};
  // reported makes the unavailable callback run at most once per worker run, however often the
  // failed link is looked at.
  if (link.state == stt::LiveLinkState::failed && !reported) {
    reported = true;
    if (run_.unavailable) run_.unavailable(link.error);
  }
  return link.state == stt::LiveLinkState::up;
}

std::vector<audio::Span> LivePipeline::takeHeldSpeech() {
  // The worker is stopped and joined first so it no longer pops; the queue is then drained with a
  // wait of 0.
  requestStop();
  if (worker_.joinable()) worker_.join();
  std::vector<audio::Span> spans;
  bool open = false;
  while (auto chunk = popReportingDrops(queue_, "live queue overflow \u2014 oldest audio dropped", 0)) {
    // A chunk that comes while no span is open opens one even without spanStart, so its audio is
    // kept; e.g. [samples, spanEnd] then [spanStart, samples] give two spans.
    if (chunk->spanStart || !open) {
      spans.push_back(audio::Span{chunk->leadSilenceMs, {}});
      open = true;
    }
    auto& samples = spans.back().samples;
    samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
    if (chunk->spanEnd) open = false;
  }
  // Spans that got a start or end but no samples are dropped.
  std::erase_if(spans, [](const audio::Span& span) { return span.samples.empty(); });
  run_.engine = nullptr;
  return spans;
}

void LivePipeline::takeChunk(audio::LiveChunk chunk, std::chrono::steady_clock::time_point& deadline,
                             bool& deadlineArmed, std::int64_t& spanSeq) {
  // spanAudio_ starts again with each span, so each WAV dump holds one span.
  if (chunk.spanStart) {
    utterance_.spanStarted(chunk.leadSilenceMs);
    spanAudio_.clear();
  }
  if (!chunk.samples.empty()) {
    utterance_.addSamples(chunk.samples.data(), chunk.samples.size());
    spanAudio_.insert(spanAudio_.end(), chunk.samples.begin(), chunk.samples.end());
    // The ledger takes the samples even with no engine, so the rows still report the audio.
    if (run_.engine) run_.engine->sendAudio(chunk.samples.data(), chunk.samples.size());
  }
  if (!chunk.spanEnd) return;
  const auto closed = now();
  // spanSeq becomes the number of this close, the one the armed deadline will name.
  spanSeq = utterance_.spanClosed(closed);
  if (run_.engine) run_.engine->finalize();
  core::logInfo(kChannel, "live span closed",
                core::logField("ms", static_cast<std::int64_t>(spanAudio_.size()) * 1000 / core::kSampleRate));
  if (!spanAudio_.empty()) {
    // Both dumps take one wall-clock time, so a span's Words and Phrases files share it.
    const std::time_t when = std::time(nullptr);
    diagnostics_.dumpWav(core::LogKind::Words, spanAudio_, when);
    diagnostics_.dumpWav(core::LogKind::Phrases, spanAudio_, when);
  }
  // Each close re-arms the single deadline 2 s after it, replacing any earlier one: closes at t=0
  // and t=1.5 s leave one deadline, at t=3.5 s, for the second span.
  deadline = closed + kFinalDeadline;
  deadlineArmed = true;
  spanAudio_.clear();
}

void LivePipeline::onLiveResult(const stt::LiveResult& result) {
  core::logInfo(kChannel, "live result", core::logField("final", yOrN(result.final)),
                core::logField("speechFinal", yOrN(result.speechFinal)),
                core::logField("fromFinalize", yOrN(result.fromFinalize)), core::logField("startMs", result.startMs),
                core::logField("endMs", result.endMs), core::logField("chars", result.text.size()));
  // The time is read on the receive thread after the log line; the utterance measures engine time
  // up to it.
  utterance_.take(result, now());
}

}  // namespace velquarin::app
