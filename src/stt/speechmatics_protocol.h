// What Speechmatics' batch and live engines share.
#pragma once

#include <string>
#include <string_view>

#include "core/engine_options.h"

namespace velquarin::stt {

std::string speechmaticsAuthHeader(std::string_view apiKey);
// "us2" for the regions "us1" and "us2", "eu2" for any other.
std::string speechmaticsRealtimeUrl(const EngineOptions& options);
// Live needs one named language and a model other than melia-1.
bool speechmaticsLiveSupported(const EngineOptions& options);

}  // namespace velquarin::stt
