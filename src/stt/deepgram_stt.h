// Deepgram in batch: each phrase is one WAV upload to the listen endpoint,
// with the model, language and switches in the query.
#pragma once

#include <memory>

#include "stt/cloud_batch_engine.h"

namespace velquarin::stt {

std::unique_ptr<CloudStt> makeDeepgramStt(core::Clock& clock);

}  // namespace velquarin::stt
