#include "core/settings_format.h"

#include <mutex>

namespace velquarin::core {
namespace {

using stt::EngineOptions;

// What the reader trims from a plain value's edges, so what the writer quotes there.
bool trimmedAtEdge(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct UnopenedKeyStore {
  std::mutex mutex;
  std::map<std::filesystem::path, std::map<std::string, std::string, std::less<>>> byFile;
};

UnopenedKeyStore& unopenedKeyStore() {
  static UnopenedKeyStore store;
  return store;
}

}  // namespace

bool plainValueNeedsQuotes(std::string_view text) {
  return text.find('#') != std::string_view::npos ||
         (!text.empty() && (trimmedAtEdge(text.front()) || trimmedAtEdge(text.back()) || text.front() == '"'));
}

const std::array<EngineToggle, 13> kEngineToggles = {{
    {"punctuate", &EngineOptions::punctuate, "let the provider punctuate what it heard"},
    {"smartFormat", &EngineOptions::smartFormat, "dates, currency and the like written the way a person would"},
    {"numerals", &EngineOptions::numerals, "a spoken \"three\" is written 3"},
    {"profanityFilter", &EngineOptions::profanityFilter, "the provider masks what it considers profanity"},
    {"fillerWords", &EngineOptions::fillerWords, "keep \"uh\" and \"um\" instead of dropping them"},
    {"formatText", &EngineOptions::formatText, "AssemblyAI's own casing and number formatting"},
    {"useEnhanced", &EngineOptions::useEnhanced, "Google's enhanced models, where the account has them"},
    {"dictation", &EngineOptions::dictation, "a spoken \"comma\" becomes , instead of the word"},
    {"measurements", &EngineOptions::measurements, "\"five meters\" becomes 5 m"},
    {"redactPii", &EngineOptions::redactPii, "the provider masks numbers, accounts and names it recognises"},
    {"spokenPunctuation", &EngineOptions::spokenPunctuation, "Google: a spoken \"vírgula\" becomes ,"},
    {"spokenEmojis", &EngineOptions::spokenEmojis, "Google: a spoken \"emoji feliz\" becomes an emoji"},
    {"live", &EngineOptions::live, "stream the span while you speak instead of sending it whole"},
}};

void keepUnopenedKeys(const std::filesystem::path& settingsFile, std::map<std::string, std::string> values) {
  UnopenedKeyStore& store = unopenedKeyStore();
  std::lock_guard lock(store.mutex);
  auto& kept = store.byFile[settingsFile.lexically_normal()];
  kept.clear();
  for (auto& [setting, value] : values) kept.emplace(setting, std::move(value));
}

std::optional<std::string> unopenedKey(const std::filesystem::path& settingsFile, std::string_view setting) {
  UnopenedKeyStore& store = unopenedKeyStore();
  std::lock_guard lock(store.mutex);
  const auto file = store.byFile.find(settingsFile.lexically_normal());
  if (file == store.byFile.end()) return std::nullopt;
  const auto found = file->second.find(setting);
  if (found == file->second.end()) return std::nullopt;
  return found->second;
}

void forgetUnopenedKey(const std::filesystem::path& settingsFile, std::string_view setting) {
  UnopenedKeyStore& store = unopenedKeyStore();
  std::lock_guard lock(store.mutex);
  const auto file = store.byFile.find(settingsFile.lexically_normal());
  if (file == store.byFile.end()) return;
  if (const auto found = file->second.find(setting); found != file->second.end()) file->second.erase(found);
}

}  // namespace velquarin::core
