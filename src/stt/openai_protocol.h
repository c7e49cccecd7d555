// What OpenAI's batch and live engines share.
#pragma once

#include <string>
#include <string_view>

namespace velquarin::stt {

std::string openAiAuthHeader(std::string_view apiKey);

}  // namespace velquarin::stt
