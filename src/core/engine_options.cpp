/*
 * Maps each engine kind to its settings id and back through one table indexed by the enumeration's
 * value, so the order of kEngineIds must follow EngineKind's numbering.
 */
#include "core/engine_options.h"

#include <array>

namespace velquarin::stt {
namespace {

constexpr std::array<std::string_view, kEngineCount> kEngineIds = {
    "whisperCpp", "ct2", "openAi", "groq", "deepgram", "assemblyAi", "google", "azure", "speechmatics"};

}  // namespace

std::string_view engineId(EngineKind kind) {
  const auto index = static_cast<int>(kind);
  // A value outside 0..8 falls back to the first id, whisperCpp.
  if (index < 0 || index >= static_cast<int>(kEngineCount)) {
    return kEngineIds[0];
  }
  return kEngineIds[static_cast<std::size_t>(index)];
}

// A linear scan of nine ids; matching is exact, so "CT2" finds nothing.
std::optional<EngineKind> engineKindFromId(std::string_view id) {
  for (std::size_t i = 0; i < kEngineCount; ++i) {
    if (kEngineIds[i] == id) {
      return static_cast<EngineKind>(i);
    }
  }
  return std::nullopt;
}

}  // namespace velquarin::stt
