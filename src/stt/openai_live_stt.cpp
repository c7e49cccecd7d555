/*
 * Implements OpenAI's live engine on LiveSttFrame. Audio is buffered on the live worker and sent
 * as one span at finalize. On the receive thread, delta events become growing interim results and
 * each completed event becomes a final result. pendingText_ holds the current utterance's deltas
 * and is reset on each connect and each completion.
 */
#include "stt/openai_live_stt.h"

#include <stdexcept>
#include <string>

#include "core/log.h"
#include "stt/openai_live_protocol.h"
#include "stt/openai_protocol.h"

namespace velquarin::stt {

OpenAiLiveStt::OpenAiLiveStt(core::Clock& clock) : LiveSttFrame("OpenAI", "openAiLive", clock) {}

void OpenAiLiveStt::sendAudio(const float* samples, std::size_t count) {
  // Samples only accumulate here; nothing reaches the socket until finalize.
  if (count > 0) pendingSamples_.insert(pendingSamples_.end(), samples, samples + count);
}

void OpenAiLiveStt::finalize() {
  const auto messages = openAiSpanMessages(pendingSamples_);
  // The buffer is cleared before sending, so a span lost on a socket that is down is not sent
  // again with the next one.
  pendingSamples_.clear();
  // The lock is held across the whole span, so no other send lands between its appends and the
  // commit.
  auto lock = lockSocket();
  for (const auto& message : messages) socket().sendText(message);
}

LiveSttFrame::Endpoint OpenAiLiveStt::prepare(const EngineSetup&) {
  return {openAiRealtimeUrl(), {openAiAuthHeader(options().apiKey)}};
}

// Also after a reconnection: the new session needs its configuration, and the
// deltas of a transcript cut off by the loss are gone.
void OpenAiLiveStt::onConnected() {
  socket().sendText(openAiSessionUpdate(options()));
  pendingText_.clear();
  pendingOverflowed_ = false;
}

void OpenAiLiveStt::logOpened(const EngineSetup&) {
  core::logInfo(channel(), "live socket open",
                core::logField("model", options().model.empty() ? std::string("gpt-transcribe") : options().model));
}

void OpenAiLiveStt::handleText(const std::string& text) {
  const auto event = parseOpenAiLiveEvent(text);
  LiveResult result;
  result.language = options().language;
  if (event.type == kOpenAiDeltaEvent) {
    if (pendingOverflowed_) return;
    // Written as delta > limit minus size so the sum cannot overflow; pendingText_ never grows
    // past the limit.
    if (event.delta.size() > kMaxPendingTextBytes - pendingText_.size()) {
      // One warning for the utterance; its completed event starts the next.
      pendingText_ = std::string();
      pendingOverflowed_ = true;
      throw std::runtime_error("the utterance's interim text passed " + std::to_string(kMaxPendingTextBytes) +
                               " bytes; the rest of it is dropped");
    }
    pendingText_ += event.delta;
    // Each interim result carries the whole text so far, not just the new delta.
    result.text = pendingText_;
    deliver(result);
  } else if (event.type == kOpenAiCompletedEvent) {
    ++completedCount_;
    pendingText_.clear();
    pendingOverflowed_ = false;
    result.text = event.transcript;
    result.final = result.speechFinal = result.fromFinalize = true;
    if (!event.language.empty()) result.language = event.language;
    // No timing is read from the event, so each completion is placed 100000 ms past the last: the
    // first at 100000, the second at 200000.
    result.startMs = result.endMs = static_cast<std::int64_t>(completedCount_ * 100000);
    deliver(result);
  } else if (event.type == "error") {
    core::logWarn(channel(), "live error", core::logField("msg", forLog(event.errorMessage)));
  }
}

}  // namespace velquarin::stt
