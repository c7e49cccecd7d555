/*
 * Builds the per-engine defaults that a new Settings record starts with, keeps the sealed keys
 * that did not open in one mutex-guarded map shared by every copy of a record, and hands the
 * record's API keys to the redaction registry. UnopenedKeys allocates that shared map only when it
 * is given at least one entry, so a default-built or empty set answers every lookup with nothing.
 */
#include "core/settings.h"

#include <mutex>

#include "core/secret_redaction.h"

namespace velquarin::core {

using stt::EngineKind;

// Each block starts from EngineOptions' own defaults; only the model changes here, plus the
// language for two engines and the endpoint for one.
EngineBlocks defaultEngineBlocks() {
  EngineBlocks blocks{};
  blocks[EngineKind::whisperCpp].model = "ggml-medium-q5_0.bin";
  blocks[EngineKind::ct2].model = "faster-whisper-large-v3-turbo-ct2";
  blocks[EngineKind::openAi].model = "gpt-transcribe";
  blocks[EngineKind::groq].model = "whisper-large-v3";
  blocks[EngineKind::deepgram].model = "nova-3";
  blocks[EngineKind::deepgram].language.clear();
  blocks[EngineKind::assemblyAi].model = "universal-3-5-pro";
  blocks[EngineKind::google].model = "latest_short";
  blocks[EngineKind::speechmatics].model = "melia-1";
  blocks[EngineKind::speechmatics].endpoint = "eu1";
  blocks[EngineKind::speechmatics].language.clear();
  return blocks;
}

struct UnopenedKeys::Shared {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> sealedBySetting;
};

// An empty map leaves shared_ null, so find() then returns nullopt and forget() does nothing.
UnopenedKeys::UnopenedKeys(std::map<std::string, std::string, std::less<>> sealedBySetting) {
  if (sealedBySetting.empty()) return;
  shared_ = std::make_shared<Shared>();
  shared_->sealedBySetting = std::move(sealedBySetting);
}

// Returns a copy taken under the lock, because another copy of the record may call forget() on the
// same map at the same time.
std::optional<std::string> UnopenedKeys::find(std::string_view setting) const {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  const auto found = shared_->sealedBySetting.find(setting);
  if (found == shared_->sealedBySetting.end()) return std::nullopt;
  return found->second;
}

void UnopenedKeys::forget(std::string_view setting) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (const auto found = shared_->sealedBySetting.find(setting); found != shared_->sealedBySetting.end()) {
    shared_->sealedBySetting.erase(found);
  }
}

// registerSecret ignores empty and short keys, so blocks without a key add nothing; each of the
// kEngineCount blocks is reached by casting its index.
void registerKeysAsSecrets(const Settings& settings) {
  registerSecret(settings.rewrite.apiKey);
  for (std::size_t i = 0; i < stt::kEngineCount; ++i) {
    registerSecret(settings.engines[static_cast<EngineKind>(i)].apiKey);
  }
}

}  // namespace velquarin::core
