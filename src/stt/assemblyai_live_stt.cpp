#include "stt/assemblyai_live_stt.h"

#include "stt/assemblyai_live_protocol.h"
#include "stt/assemblyai_protocol.h"

namespace velquarin::stt {

AssemblyAiLiveStt::AssemblyAiLiveStt(core::Clock& clock)
    : StreamingLiveStt("AssemblyAI", "assemblyAiLive",
                       {kAssemblyAiForceEndpoint, kAssemblyAiKeepAlive, kAssemblyAiTerminate}, clock) {}

// The flag goes up before the request, so the answer always finds it, and
// under the socket lock, so it belongs to the connection the request goes to.
void AssemblyAiLiveStt::finalize() {
  auto lock = lockSocket();
  finalizePending_ = true;
  if (!socket().sendText(kAssemblyAiForceEndpoint)) finalizePending_ = false;
}

// Only the connection a request went to can answer it: a new session's first
// final is the speaker's, not the answer to a request that died with the old one.
void AssemblyAiLiveStt::onConnected() { finalizePending_ = false; }

LiveSttFrame::Endpoint AssemblyAiLiveStt::prepare(const EngineSetup& setup) {
  fallbackLanguage_ = options().language;
  formatTurns_ = options().formatText;
  return {assemblyAiLiveUrl(options(), setup.endpointingMs), {assemblyAiAuthHeader(options().apiKey)}};
}

void AssemblyAiLiveStt::handleText(const std::string& text) {
  const auto turn = parseAssemblyAiTurn(text, fallbackLanguage_);
  if (turn.type != "Turn") return;
  LiveResult result;
  result.text = turn.transcript;
  result.final = turn.endOfTurn && (!formatTurns_ || turn.turnIsFormatted);
  if (result.final) {
    result.speechFinal = true;
    result.fromFinalize = finalizePending_.exchange(false);
  }
  result.language = turn.language;
  result.startMs = turn.startMs;
  result.endMs = turn.endMs;
  deliver(result);
}

}  // namespace velquarin::stt
