// What Deepgram's batch and live engines share.
#pragma once

#include <string>
#include <string_view>

#include "core/engine_options.h"

namespace velquarin::stt {

std::string deepgramAuthHeader(std::string_view apiKey);
std::string deepgramQuery(const EngineOptions& options);

}  // namespace velquarin::stt
