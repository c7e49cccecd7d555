// OpenAI and Groq in batch: one engine class for the one interface both
// serve, configured with the provider's name, URL and default model.
#pragma once

#include <memory>

#include "stt/cloud_batch_engine.h"

namespace velquarin::stt {

std::unique_ptr<CloudStt> makeOpenAiStt(core::Clock& clock);
std::unique_ptr<CloudStt> makeGroqStt(core::Clock& clock);

}  // namespace velquarin::stt
