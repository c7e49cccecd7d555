// AssemblyAI in batch: each phrase is uploaded, a transcription job is made
// for the upload, and the job is polled until it is done.
#pragma once

#include <memory>

#include "stt/cloud_batch_engine.h"

namespace velquarin::stt {

std::unique_ptr<CloudStt> makeAssemblyAiStt(core::Clock& clock);

}  // namespace velquarin::stt
