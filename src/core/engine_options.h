// The nine speech engines, their settings ids, and the options of one engine.
//
// These live in core because the settings record holds one EngineOptions per
// engine; the engine catalog and the engines themselves use them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquarin::stt {

// Also the index of an engine's block in Settings::engines. 0 and 1 are local.
enum class EngineKind : int {
  whisperCpp = 0,
  ct2 = 1,
  openAi = 2,
  groq = 3,
  deepgram = 4,
  assemblyAi = 5,
  google = 6,
  azure = 7,
  speechmatics = 8,
};

inline constexpr std::size_t kEngineCount = 9;

// The settings id of a kind ("ct2", "openAi", ...); "whisperCpp" for 0 and for
// any value outside the nine.
std::string_view engineId(EngineKind kind);

// The kind whose id equals `id` exactly (case-sensitive); nullopt for none.
std::optional<EngineKind> engineKindFromId(std::string_view id);

// True for whisperCpp and ct2.
constexpr bool isLocalEngine(EngineKind kind) { return kind == EngineKind::whisperCpp || kind == EngineKind::ct2; }

struct EngineOptions {
  std::string apiKey;           // empty: the engine is not configured
  std::string model;            // model id, or a file/folder name in the models folder
  std::string endpoint;         // Azure resource name or Speechmatics region
  std::string language = "pt";  // empty: automatic detection
  std::string prompt;           // names and jargon to bias recognition towards
  double temperature = 0;
  std::int32_t gpuMode = 0;  // 0 probe and fall back, 1 force the GPU, 2 processor only
  bool live = false;
  bool punctuate = true;
  bool smartFormat = true;
  bool numerals = false;
  bool profanityFilter = false;
  bool fillerWords = false;
  bool formatText = true;
  bool useEnhanced = false;
  bool dictation = false;
  bool measurements = false;
  bool redactPii = false;
  bool spokenPunctuation = false;
  bool spokenEmojis = false;
};

}  // namespace velquarin::stt
