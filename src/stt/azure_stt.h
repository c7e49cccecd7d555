// Azure AI Speech in batch: each phrase is one fast-transcription upload to
// the user's Speech resource, named by the endpoint setting.
#pragma once

#include <memory>

#include "stt/cloud_batch_engine.h"

namespace velquarin::stt {

std::unique_ptr<CloudStt> makeAzureStt(core::Clock& clock);

}  // namespace velquarin::stt
