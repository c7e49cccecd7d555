// Speechmatics in batch: each phrase is one transcription job in the
// configured region, polled until done, whose transcript is then fetched as
// plain text.
#pragma once

#include <memory>

#include "stt/cloud_batch_engine.h"

namespace velquarin::stt {

std::unique_ptr<CloudStt> makeSpeechmaticsStt(core::Clock& clock);

}  // namespace velquarin::stt
