// The language lists that AssemblyAI and Google publish only in their
// documentation, for the engine dialog: these providers have no request that
// lists them. Each list is in the provider's documented order, with the
// provider's own names as labels.
#pragma once

#include <string_view>
#include <vector>

#include "stt/engine_catalog.h"

namespace velquarin::stt {

// The date the lists were read from the providers' pages.
inline constexpr std::string_view kDocumentedListsRead = "2026-08-24";

// universal-3-5-pro's languages; every other model's (universal-2's) for any
// other id.
std::vector<CatalogChoice> assemblyAiLanguages(std::string_view model);
// The locales of latest_short and latest_long, phone_call or video;
// command_and_search's for any other id.
std::vector<CatalogChoice> googleLanguages(std::string_view model);

}  // namespace velquarin::stt
