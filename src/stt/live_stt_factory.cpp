/*
 * Maps an engine kind to its live engine. makeLiveStt builds one of four provider classes without
 * arguments, and supportsLive answers true for exactly the same four kinds, so the two switches
 * must list identical cases.
 */
#include <memory>

#include "stt/assemblyai_live_stt.h"
#include "stt/deepgram_live_stt.h"
#include "stt/live_stt.h"
#include "stt/openai_live_stt.h"
#include "stt/speechmatics_live_stt.h"

namespace velquarin::stt {

std::unique_ptr<ILiveStt> makeLiveStt(EngineKind kind) {
  switch (kind) {
    case EngineKind::openAi:
      return std::make_unique<OpenAiLiveStt>();
    case EngineKind::deepgram:
      return std::make_unique<DeepgramLiveStt>();
    case EngineKind::assemblyAi:
      return std::make_unique<AssemblyAiLiveStt>();
    case EngineKind::speechmatics:
      return std::make_unique<SpeechmaticsLiveStt>();
    // Any other kind gets an empty pointer, matching the false that supportsLive gives it.
    default:
      return nullptr;
  }
}

bool supportsLive(EngineKind kind) {
  switch (kind) {
    case EngineKind::openAi:
    case EngineKind::deepgram:
    case EngineKind::assemblyAi:
    case EngineKind::speechmatics:
      return true;
    default:
      return false;
  }
}

}  // namespace velquarin::stt
