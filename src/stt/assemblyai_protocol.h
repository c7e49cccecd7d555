// What AssemblyAI's batch and live engines share.
#pragma once

#include <string>
#include <string_view>

namespace velquarin::stt {

inline constexpr std::string_view kAssemblyAiDefaultModel = "universal-3-5-pro";

std::string assemblyAiAuthHeader(std::string_view apiKey);
// The vocabulary as a JSON array of strings, or empty when there is no term.
std::string assemblyAiKeytermsJson(std::string_view prompt);

}  // namespace velquarin::stt
