#include "stt/openai_protocol.h"

namespace velquarin::stt {

std::string openAiAuthHeader(std::string_view apiKey) { return "Authorization: Bearer " + std::string(apiKey); }

}  // namespace velquarin::stt
