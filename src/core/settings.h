// Every user setting in one plain value record. The settings file fills it
// (settings_file.h); the application owns the live copy and hands each
// component a copy of its part.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine_options.h"
#include "core/enum_array.h"
#include "core/log_kind.h"
#include "core/vad_settings.h"

namespace velquarin::core {

struct TextOutputSettings {
  std::string typedPrefix;         // typed before each utterance
  std::string typedSuffix;         // typed after each utterance
  std::string typedCase = "none";  // "none", "upper" or "lower"
  std::string typedRemove;         // characters removed from the transcript
};

struct RewriteSettings {
  bool enabled = false;
  std::string apiKey;        // the user's rewrite service key
  std::string model;         // the rewrite service's model id
  std::string instruction;   // empty: the built-in instruction
  bool sendAppName = false;  // also send the foreground program's name
};

// One KeepFor id per LogKind, held as text as the file says it.
using KeepForTexts = EnumArray<std::string, LogKind, kLogKindCount>;

struct LogSettings {
  std::string folder;  // empty: the default root (Documents/Velquarin)
  KeepForTexts keepFor{{"off", "off", "off", "off", "off"}};
};

using EngineBlocks = EnumArray<stt::EngineOptions, stt::EngineKind, stt::kEngineCount>;

// The nine engine blocks with their per-engine defaults.
EngineBlocks defaultEngineBlocks();

// Sealed keys that did not open when the record was read (a damaged or
// missing master key, a file from another machine), by setting name
// ("deepgram.apiKey"). The record holds those keys empty; saveSettings puts
// each value back as it stood until a new key is saved in its place, so a
// master key that is repaired later opens them again. Every copy of a record
// shares them: the application saves copies of its own record, and once one
// of those has saved a new key, clearing that key later clears it for good.
class UnopenedKeys {
 public:
  UnopenedKeys() = default;
  explicit UnopenedKeys(std::map<std::string, std::string, std::less<>> sealedBySetting);

  std::optional<std::string> find(std::string_view setting) const;
  // After a save that wrote a new key for `setting`: the shared set changes.
  void forget(std::string_view setting) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct Settings {
  std::string microphone;             // capture device id; empty: the default source
  std::string engine = "whisperCpp";  // an engineId; resolved by engineKindFromId
  TextOutputSettings textOutput;
  RewriteSettings rewrite;
  LogSettings logs;
  audio::VadSettings vad;
  audio::PhrasingSettings phrasing;
  bool addIndex = false;  // prefix each typed utterance with "(N) "
  EngineBlocks engines = defaultEngineBlocks();
  UnopenedKeys unopenedKeys;
};

// Registers every API key of the record as a secret that the log and the
// tooltip never show (secret_redaction.h).
void registerKeysAsSecrets(const Settings& settings);

}  // namespace velquarin::core
