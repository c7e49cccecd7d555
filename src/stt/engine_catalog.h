// The nine speech engines, one row each: what the user is shown and may set
// (EngineInfo), and what the program does with the kind (EngineOps): how its
// engines are made, when its live engine may run, where its languages come
// from.
//
// The tray menu and the engine dialog build themselves from these rows, and
// makeStt, makeCloudStt, makeLiveStt and supportsLive read them. The catalog
// keeps no state: every call builds a fresh description.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_options.h"
#include "stt/cloud_hosts.h"

namespace velquarin::core {
class Clock;
}

namespace velquarin::stt {

class IStt;
class ILiveStt;
class CloudStt;

// One entry of a choice list: what the user sees, and what is stored.
struct CatalogChoice {
  std::string label;
  std::string id;
};

// One provider switch: the check box text and the EngineOptions flag it edits.
struct FeatureRow {
  std::string label;
  bool EngineOptions::*option = nullptr;
};

struct EngineInfo {
  EngineKind kind = EngineKind::whisperCpp;
  std::string menuLabel;   // "&" before the accelerator letter
  std::string signupText;  // empty: no sign-up link
  std::string signupUrl;
  std::vector<CatalogChoice> models;
  std::string autoDetectLabel;              // empty: no auto-detect language row
  std::string extraLabel;                   // empty: no extra field (EngineOptions::endpoint)
  std::vector<CatalogChoice> extraChoices;  // empty: the extra field is free text
  std::string promptLabel;                  // empty: no prompt box
  bool hasTemperature = false;
  bool hasGpuChoice = false;
  bool hasLive = false;  // the kind's row has a live engine
  std::vector<FeatureRow> features;
};

// Where the engine dialog's language list comes from.
enum class LanguageSource : int {
  whisperTable = 0,  // the bundled Whisper's languages
  documented = 1,    // the provider's documentation (EngineOps::documentedLanguages)
  provider = 2,      // asked of the provider when the list opens
};

// What the program does with one kind.
struct EngineOps {
  EngineKind kind = EngineKind::whisperCpp;
  // The rest of its EngineInfo; describeEngine adds the kind and hasLive.
  EngineInfo (*describe)() = nullptr;
  // Exactly one of the two: a local engine, or a cloud one that keeps time on `clock`.
  std::unique_ptr<IStt> (*makeLocal)() = nullptr;
  std::unique_ptr<CloudStt> (*makeCloud)(core::Clock& clock) = nullptr;
  // Null for a kind that does not stream.
  std::unique_ptr<ILiveStt> (*makeLive)() = nullptr;
  // Why `options` keep the live engine from running, as a log message; empty
  // when nothing does. Null: nothing ever does.
  std::string (*liveRefusal)(const EngineOptions& options) = nullptr;
  LanguageSource languages = LanguageSource::whisperTable;
  // With LanguageSource::documented: the model's languages, in the provider's order.
  std::vector<CatalogChoice> (*documentedLanguages)(std::string_view model) = nullptr;
};

// The row of `kind`; whisper.cpp's for a value outside the nine kinds.
const EngineOps& engineOps(EngineKind kind);

// The description of `kind`; a value outside the nine kinds describes whisper.cpp.
EngineInfo describeEngine(EngineKind kind);

// Why `options` keep the live engine of `kind` from running, as a log
// message; empty when nothing does, and for kinds that do not stream.
std::string liveRefusal(EngineKind kind, const EngineOptions& options);

// Deepgram's eight feature switches, in display order.
std::vector<FeatureRow> deepgramFeatures();

}  // namespace velquarin::stt
