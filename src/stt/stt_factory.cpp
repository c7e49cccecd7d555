/*
 * Picks a speech engine for a kind: a cloud engine when makeCloudStt returns one, the CTranslate2
 * engine for ct2, otherwise whisper.cpp.
 */
#include <memory>

#include "stt/cloud_batch_engine.h"
#include "stt/ct2_stt.h"
#include "stt/stt_engine.h"
#include "stt/whisper_cpp_stt.h"

namespace velquarin::stt {

std::unique_ptr<IStt> makeStt(EngineKind kind) {
  if (auto cloud = makeCloudStt(kind)) return cloud;
  if (kind == EngineKind::ct2) return makeCt2Stt();
  return makeWhisperCppStt();
}

}  // namespace velquarin::stt
