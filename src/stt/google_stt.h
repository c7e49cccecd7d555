// Google Speech-to-Text in batch: each phrase is one synchronous recognize
// request carrying the audio as base64.
#pragma once

#include <memory>

#include "stt/cloud_batch_engine.h"

namespace velquarin::stt {

std::unique_ptr<CloudStt> makeGoogleStt(core::Clock& clock);

}  // namespace velquarin::stt
