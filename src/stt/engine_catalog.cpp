/*
 * Holds one description builder and one operations row per engine kind, and serves every lookup by
 * indexing a single constexpr table with the kind's enum value. The builders fill labels, model
 * choices and feature switches. describeEngine then stamps in the kind and whether a live factory
 * exists, so those two facts always follow the operations row. The factories dispatch through the
 * same row, local before cloud. A compile-time check ties the table's order and length to
 * EngineKind, and an out-of-range kind falls back to the first row.
 */
#include "stt/engine_catalog.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "core/clock.h"
#include "stt/assemblyai_live_stt.h"
#include "stt/assemblyai_stt.h"
#include "stt/azure_stt.h"
#include "stt/cloud_batch_engine.h"
#include "stt/ct2_stt.h"
#include "stt/deepgram_live_stt.h"
#include "stt/deepgram_stt.h"
#include "stt/documented_languages.h"
#include "stt/google_stt.h"
#include "stt/live_stt.h"
#include "stt/openai_live_stt.h"
#include "stt/openai_stt.h"
#include "stt/speechmatics_live_stt.h"
#include "stt/speechmatics_protocol.h"
#include "stt/speechmatics_stt.h"
#include "stt/stt_engine.h"
#include "stt/whisper_cpp_stt.h"

namespace velquarin::stt {
namespace {

// Shared dialog labels, so rows that offer the same option show the same text.
constexpr const char* kAutoOnePerUtterance = "Auto-detect (one language per utterance)";
constexpr const char* kBiasPrompt = "Bias prompt \u2014 names and jargon, each mentioned once:";
constexpr const char* kVocabulary = "Vocabulary \u2014 comma-separated terms, each mentioned once:";
constexpr const char* kApiKeys = "Create account / manage API keys";

// Local row. Its model ids are file names, and it offers the GPU choice; sign-up, temperature and
// feature switches stay empty.
EngineInfo whisperCppRow() {
  EngineInfo info;
  info.menuLabel = "&whisper.cpp (local)";
  info.models = {
      {"Small (fastest)", "ggml-small.bin"},
      {"Medium-Q5 (balanced)", "ggml-medium-q5_0.bin"},
      {"Medium (accurate)", "ggml-medium.bin"},
      {"Medium PT (Anselm Rotwick)", "ggml-medium-pt.bin"},
      {"Large-v3-Turbo (max acc.)", "ggml-large-v3-turbo.bin"},
  };
  info.autoDetectLabel = kAutoOnePerUtterance;
  info.promptLabel = kBiasPrompt;
  info.hasGpuChoice = true;
  return info;
}

// A single model and no promptLabel, so the dialog shows no prompt box for this engine.
EngineInfo ct2Row() {
  EngineInfo info;
  info.menuLabel = "faster-whisper &CT2 (local)";
  info.models = {{"faster-whisper-large-v3-turbo", "faster-whisper-large-v3-turbo-ct2"}};
  info.autoDetectLabel = kAutoOnePerUtterance;
  info.hasGpuChoice = true;
  return info;
}

EngineInfo openAiRow() {
  EngineInfo info;
  info.menuLabel = "&OpenAI";
  info.signupText = kApiKeys;
  info.signupUrl = "https://platform.openai.com/api-keys";
  info.models = {
      {"gpt-transcribe (current)", "gpt-transcribe"},
      {"whisper-1 (legacy)", "whisper-1"},
  };
  info.autoDetectLabel = kAutoOnePerUtterance;
  info.promptLabel = kBiasPrompt;
  info.hasTemperature = true;
  return info;
}

// Same controls as the OpenAI row (auto-detect, bias prompt, temperature); only the models and the
// sign-up link differ.
EngineInfo groqRow() {
  EngineInfo info;
  info.menuLabel = "&Groq Whisper";
  info.signupText = kApiKeys;
  info.signupUrl = "https://console.groq.com/keys";
  info.models = {
      {"whisper-large-v3 (best quality)", "whisper-large-v3"},
      {"whisper-large-v3-turbo (fastest)", "whisper-large-v3-turbo"},
      {"distil-whisper (English only, cheap)", "distil-whisper-large-v3-en"},
  };
  info.autoDetectLabel = kAutoOnePerUtterance;
  info.promptLabel = kBiasPrompt;
  info.hasTemperature = true;
  return info;
}

// Takes its switches from deepgramFeatures, so this row and any other caller of that function
// share one list and one order.
EngineInfo deepgramRow() {
  EngineInfo info;
  info.menuLabel = "&Deepgram";
  info.signupText = "Create account (free credit on signup)";
  info.signupUrl = "https://console.deepgram.com/signup";
  info.models = {
      {"nova-3 (multilingual, code-switching)", "nova-3"},
      {"nova-2 (legacy \u2014 no Portuguese)", "nova-2"},
  };
  info.autoDetectLabel = "Auto-detect (switches language mid-sentence)";
  info.promptLabel = kVocabulary;
  info.features = deepgramFeatures();
  return info;
}

// Each FeatureRow pairs a check box with a pointer to the EngineOptions bool it edits. A wrong
// member pointer here would flip a different setting.
EngineInfo assemblyAiRow() {
  EngineInfo info;
  info.menuLabel = "&AssemblyAI";
  info.signupText = "Create account (free tier available)";
  info.signupUrl = "https://www.assemblyai.com/dashboard/signup";
  info.models = {
      {"universal-3-5-pro (highest accuracy)", "universal-3-5-pro"},
      {"universal-3-pro", "universal-3-pro"},
      {"universal-2 (widest language cover)", "universal-2"},
  };
  info.autoDetectLabel = kAutoOnePerUtterance;
  info.promptLabel = kVocabulary;
  info.features = {
      {"Punctuation", &EngineOptions::punctuate},
      {"Text formatting (casing, numbers)", &EngineOptions::formatText},
      {"Profanity filter", &EngineOptions::profanityFilter},
      {"Redact PII (names, numbers, IBANs)", &EngineOptions::redactPii},
      {"Keep disfluencies (\"uh\", \"um\")", &EngineOptions::fillerWords},
  };
  return info;
}

// There is no autoDetectLabel, so Google gets no auto-detect row. Its language list is filtered by
// model in googleLanguages.
EngineInfo googleRow() {
  EngineInfo info;
  info.menuLabel = "Google &Speech-to-Text";
  info.signupText = "Google Cloud console (enable Speech-to-Text, create API key)";
  info.signupUrl = "https://console.cloud.google.com/apis/library/speech.googleapis.com";
  info.models = {
      {"latest_short (dictation)", "latest_short"},
      {"latest_long", "latest_long"},
      {"command_and_search", "command_and_search"},
      {"phone_call", "phone_call"},
      {"video", "video"},
  };
  info.promptLabel = kVocabulary;
  info.features = {
      {"Automatic punctuation", &EngineOptions::punctuate},
      {"Spoken punctuation (\"v\u00edrgula\" \u2192 \",\")", &EngineOptions::spokenPunctuation},
      {"Spoken emojis (\"emoji feliz\" \u2192 \U0001F642)", &EngineOptions::spokenEmojis},
      {"Profanity filter", &EngineOptions::profanityFilter},
      {"Enhanced model", &EngineOptions::useEnhanced},
  };
  return info;
}

// No models list. The extra field is free text, since extraChoices is empty, and holds the
// resource name.
EngineInfo azureRow() {
  EngineInfo info;
  info.menuLabel = "&Azure AI Speech";
  info.signupText = "Azure portal (create a Speech resource, then Keys and Endpoint)";
  info.signupUrl = "https://portal.azure.com/#create/Microsoft.CognitiveServicesSpeechServices";
  info.autoDetectLabel = "Auto-detect (labels each phrase separately)";
  info.extraLabel = "Resource name (the bit before " + std::string(kAzureResourceDomain) + "):";
  info.promptLabel = kVocabulary;
  info.features = {{"Profanity filter", &EngineOptions::profanityFilter}};
  return info;
}

// extraChoices makes the extra field a fixed pick: the user sees a region name, and its id is what
// gets stored.
EngineInfo speechmaticsRow() {
  EngineInfo info;
  info.menuLabel = "Speech&matics";
  info.signupText = "Create account (free hours each month)";
  info.signupUrl = "https://portal.speechmatics.com/signup";
  info.models = {
      {"melia-1 (multilingual, code-switching)", "melia-1"},
      {"enhanced (single language)", "enhanced"},
      {"standard (single language, cheapest)", "standard"},
  };
  info.autoDetectLabel = "Auto-detect (melia-1 only)";
  info.extraLabel = "Region:";
  info.extraChoices = {{"Europe", "eu1"}, {"United States", "us1"}};
  info.promptLabel = kVocabulary;
  return info;
}

// Adapts a default-constructible live engine type to the plain function pointer that
// EngineOps::makeLive expects.
template <class Engine>
std::unique_ptr<ILiveStt> makeLiveEngine() {
  return std::make_unique<Engine>();
}

using Source = LanguageSource;

// One row per kind, in the order of EngineKind: a kind's value is its row.
constexpr EngineOps kEngines[] = {
    {.kind = EngineKind::whisperCpp, .describe = whisperCppRow, .makeLocal = makeWhisperCppStt},
    {.kind = EngineKind::ct2, .describe = ct2Row, .makeLocal = makeCt2Stt},
    {.kind = EngineKind::openAi,
     .describe = openAiRow,
     .makeCloud = makeOpenAiStt,
     .makeLive = makeLiveEngine<OpenAiLiveStt>},
    {.kind = EngineKind::groq, .describe = groqRow, .makeCloud = makeGroqStt},
    {.kind = EngineKind::deepgram,
     .describe = deepgramRow,
     .makeCloud = makeDeepgramStt,
     .makeLive = makeLiveEngine<DeepgramLiveStt>,
     .languages = Source::provider},
    {.kind = EngineKind::assemblyAi,
     .describe = assemblyAiRow,
     .makeCloud = makeAssemblyAiStt,
     .makeLive = makeLiveEngine<AssemblyAiLiveStt>,
     .languages = Source::documented,
     .documentedLanguages = assemblyAiLanguages},
    {.kind = EngineKind::google,
     .describe = googleRow,
     .makeCloud = makeGoogleStt,
     .languages = Source::documented,
     .documentedLanguages = googleLanguages},
    {.kind = EngineKind::azure, .describe = azureRow, .makeCloud = makeAzureStt, .languages = Source::provider},
    {.kind = EngineKind::speechmatics,
     .describe = speechmaticsRow,
     .makeCloud = makeSpeechmaticsStt,
     .makeLive = makeLiveEngine<SpeechmaticsLiveStt>,
     .liveRefusal = speechmaticsLiveRefusal,
     .languages = Source::provider},
};

// Checks at compile time that row i carries kind i and that there are exactly kEngineCount rows;
// engineOps relies on this to index by enum value. Adding a kind without a row, or reordering
// rows, stops the build.
constexpr bool rowsFollowTheKinds() {
  for (std::size_t i = 0; i < std::size(kEngines); ++i) {
    if (kEngines[i].kind != static_cast<EngineKind>(i)) return false;
  }
  return std::size(kEngines) == kEngineCount;
}
static_assert(rowsFollowTheKinds(), "kEngines needs one row per EngineKind, in the enum's order");

}  // namespace

// Sits outside the anonymous namespace so other files can reuse Deepgram's switch list.
std::vector<FeatureRow> deepgramFeatures() {
  return {
      {"Smart formatting (dates, currency\u2026)", &EngineOptions::smartFormat},
      {"Punctuation", &EngineOptions::punctuate},
      {"Numerals (\"three\" \u2192 3)", &EngineOptions::numerals},
      {"Dictation (spoken \"comma\" \u2192 \",\")", &EngineOptions::dictation},
      {"Measurements (\"five meters\" \u2192 5 m)", &EngineOptions::measurements},
      {"Profanity filter", &EngineOptions::profanityFilter},
      {"Redact PII (numbers, accounts\u2026)", &EngineOptions::redactPii},
      {"Keep filler words (\"uh\", \"um\")", &EngineOptions::fillerWords},
  };
}

// Indexes the table by the kind's value. Anything at or beyond the row count returns the
// whisper.cpp row instead of reading out of bounds; for example, a kind cast from 42 gets row 0.
const EngineOps& engineOps(EngineKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kEngines) ? kEngines[index] : kEngines[0];
}

// describe() leaves kind and hasLive unset, so both are filled in from the row here. As a result a
// fallback reports whisperCpp, not the value that was asked for.
EngineInfo describeEngine(EngineKind kind) {
  const EngineOps& engine = engineOps(kind);
  EngineInfo info = engine.describe();
  info.kind = engine.kind;
  info.hasLive = engine.makeLive != nullptr;
  return info;
}

// Empty when the row has no live factory or no refusal function. Among the rows above, only
// Speechmatics has a refusal function.
std::string liveRefusal(EngineKind kind, const EngineOptions& options) {
  const EngineOps& engine = engineOps(kind);
  return engine.makeLive && engine.liveRefusal ? engine.liveRefusal(options) : std::string();
}

// The local factory wins; otherwise the cloud factory runs with core::steadyClock(). Every row in
// kEngines sets exactly one of the two, so the cloud pointer is not null here.
std::unique_ptr<IStt> makeStt(EngineKind kind) {
  const EngineOps& engine = engineOps(kind);
  if (engine.makeLocal) return engine.makeLocal();
  return engine.makeCloud(core::steadyClock());
}

// Null for whisper.cpp, CT2, Groq, Google and Azure, whose rows have no live factory.
std::unique_ptr<ILiveStt> makeLiveStt(EngineKind kind) {
  const EngineOps& engine = engineOps(kind);
  return engine.makeLive ? engine.makeLive() : nullptr;
}

// Uses the same test that describeEngine applies for hasLive, so the two always agree.
bool supportsLive(EngineKind kind) { return engineOps(kind).makeLive != nullptr; }

}  // namespace velquarin::stt
