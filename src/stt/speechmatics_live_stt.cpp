/*
 * Runs the Speechmatics real-time session on top of LiveSttFrame's socket. prepare checks the
 * options and builds the start message and URL. onConnected sends the start message on every
 * connection, and handleText opens the audio gate when RecognitionStarted arrives. Audio and the
 * flushing silence both pass through sendCounted, which counts the binary messages for the end
 * message.
 */
#include "stt/speechmatics_live_stt.h"

#include <stdexcept>
#include <vector>

#include "core/codecs.h"
#include "core/log.h"
#include "stt/speechmatics_live_protocol.h"

namespace velquarin::stt {

SpeechmaticsLiveStt::SpeechmaticsLiveStt(core::Clock& clock)
    : LiveSttFrame("Speechmatics", "speechmaticsLive", clock) {}

void SpeechmaticsLiveStt::sendAudio(const float* samples, std::size_t count) {
  // Empty chunks are skipped, so no zero-length message raises the sequence number.
  if (count > 0) sendCounted(samples, count);
}

void SpeechmaticsLiveStt::finalize() {
  static const std::vector<float> silence(kFinalizeSilenceSamples, 0.0f);
  sendCounted(silence.data(), silence.size());
}

// Audio before the provider accepted the session is dropped: it would be
// refused, and the sequence number would no longer match.
void SpeechmaticsLiveStt::sendCounted(const float* samples, std::size_t count) {
  if (!sessionAccepted_) return;
  const std::string bytes = core::floatToPcm16(samples, count);
  auto lock = lockSocket();
  if (!sessionAccepted_) return;  // a reconnection started a new session meanwhile
  socket().sendBinary(bytes);
  // The increment happens under the same lock as the send, so the count and the messages actually
  // sent stay in step.
  ++seqNo_;
}

LiveSttFrame::Endpoint SpeechmaticsLiveStt::prepare(const EngineSetup& setup) {
  if (!speechmaticsLiveSupported(options())) {
    throw std::runtime_error("Speechmatics live: needs one named language and a model other than melia-1");
  }
  fallbackLanguage_ = options().language;
  startMessage_ = speechmaticsStartRecognition(options(), setup.endpointingMs);
  return {speechmaticsRealtimeUrl(options()), {speechmaticsAuthHeader(options().apiKey)}};
}

void SpeechmaticsLiveStt::onConnected() {
  // Every connection, whether the first or a reconnection, closes the audio gate and restarts the
  // count at zero before its start message goes out.
  sessionAccepted_ = false;
  seqNo_ = 0;
  socket().sendText(startMessage_);
}

void SpeechmaticsLiveStt::logOpened(const EngineSetup& setup) {
  core::logInfo(channel(), "live socket open", core::logField("model", options().model),
                core::logField("language", fallbackLanguage_), core::logField("maxDelayMs", setup.endpointingMs));
}

std::optional<std::string> SpeechmaticsLiveStt::endMessage() { return speechmaticsEndOfStream(seqNo_); }

void SpeechmaticsLiveStt::handleText(const std::string& text) {
  const auto message = parseSpeechmaticsLiveMessage(text);
  if (message.message == "RecognitionStarted") {
    sessionAccepted_ = true;
    core::logInfo(channel(), "live session accepted \u2014 audio starts now");
  } else if (message.message == "Error") {
    core::logError(channel(), "live session refused", core::logField("reason", forLog(message.reason)));
    // sessionAccepted_ is reset on each connection, so refuseFirstSession is reached only for an
    // error that comes before the current session was accepted; later errors are only logged.
    if (!sessionAccepted_) refuseFirstSession(message.reason);
  } else if (message.isFinal && !message.transcript.empty()) {
    LiveResult result;
    result.text = message.transcript;
    result.final = true;
    result.language = fallbackLanguage_;
    result.startMs = message.startMs;
    result.endMs = message.endMs;
    deliver(result);
  }
}

}  // namespace velquarin::stt
