#include "stt/engine_catalog.h"

#include <utility>

namespace velquarin::stt {
namespace {

constexpr const char* kAutoOnePerUtterance = "Auto-detect (one language per utterance)";
constexpr const char* kBiasPrompt = "Bias prompt \u2014 names and jargon, each mentioned once:";
constexpr const char* kVocabulary = "Vocabulary \u2014 comma-separated terms, each mentioned once:";
constexpr const char* kApiKeys = "Create account / manage API keys";

EngineInfo whisperCppRow() {
  EngineInfo info;
  info.kind = EngineKind::whisperCpp;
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

EngineInfo ct2Row() {
  EngineInfo info;
  info.kind = EngineKind::ct2;
  info.menuLabel = "faster-whisper &CT2 (local)";
  info.models = {{"faster-whisper-large-v3-turbo", "faster-whisper-large-v3-turbo-ct2"}};
  info.autoDetectLabel = kAutoOnePerUtterance;
  info.hasGpuChoice = true;
  return info;
}

EngineInfo openAiRow() {
  EngineInfo info;
  info.kind = EngineKind::openAi;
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
  info.hasLive = true;
  return info;
}

EngineInfo groqRow() {
  EngineInfo info;
  info.kind = EngineKind::groq;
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

EngineInfo deepgramRow() {
  EngineInfo info;
  info.kind = EngineKind::deepgram;
  info.menuLabel = "&Deepgram";
  info.signupText = "Create account (free credit on signup)";
  info.signupUrl = "https://console.deepgram.com/signup";
  info.models = {
      {"nova-3 (multilingual, code-switching)", "nova-3"},
      {"nova-2 (legacy \u2014 no Portuguese)", "nova-2"},
  };
  info.autoDetectLabel = "Auto-detect (switches language mid-sentence)";
  info.promptLabel = kVocabulary;
  info.hasLive = true;
  info.features = deepgramFeatures();
  return info;
}

EngineInfo assemblyAiRow() {
  EngineInfo info;
  info.kind = EngineKind::assemblyAi;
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
  info.hasLive = true;
  info.features = {
      {"Punctuation", &EngineOptions::punctuate},
      {"Text formatting (casing, numbers)", &EngineOptions::formatText},
      {"Profanity filter", &EngineOptions::profanityFilter},
      {"Redact PII (names, numbers, IBANs)", &EngineOptions::redactPii},
      {"Keep disfluencies (\"uh\", \"um\")", &EngineOptions::fillerWords},
  };
  return info;
}

EngineInfo googleRow() {
  EngineInfo info;
  info.kind = EngineKind::google;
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

EngineInfo azureRow() {
  EngineInfo info;
  info.kind = EngineKind::azure;
  info.menuLabel = "&Azure AI Speech";
  info.signupText = "Azure portal (create a Speech resource, then Keys and Endpoint)";
  info.signupUrl = "https://portal.azure.com/#create/Microsoft.CognitiveServicesSpeechServices";
  info.autoDetectLabel = "Auto-detect (labels each phrase separately)";
  info.extraLabel = "Resource name (the bit before " + std::string(kAzureResourceDomain) + "):";
  info.promptLabel = kVocabulary;
  info.features = {{"Profanity filter", &EngineOptions::profanityFilter}};
  return info;
}

EngineInfo speechmaticsRow() {
  EngineInfo info;
  info.kind = EngineKind::speechmatics;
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
  info.hasLive = true;
  return info;
}

}  // namespace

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

EngineInfo describeEngine(EngineKind kind) {
  switch (kind) {
    case EngineKind::ct2: return ct2Row();
    case EngineKind::openAi: return openAiRow();
    case EngineKind::groq: return groqRow();
    case EngineKind::deepgram: return deepgramRow();
    case EngineKind::assemblyAi: return assemblyAiRow();
    case EngineKind::google: return googleRow();
    case EngineKind::azure: return azureRow();
    case EngineKind::speechmatics: return speechmaticsRow();
    default: return whisperCppRow();
  }
}

}  // namespace velquarin::stt
