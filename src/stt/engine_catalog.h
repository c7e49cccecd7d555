// What the user is shown and may set for each of the nine speech engines.
//
// The tray menu and the engine dialog build themselves from these rows. The
// catalog keeps no state: every call builds a fresh description.
#pragma once

#include <string>
#include <vector>

#include "core/engine_options.h"
#include "stt/cloud_hosts.h"

namespace velquarin::stt {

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
  std::string menuLabel;        // "&" before the accelerator letter
  std::string signupText;       // empty: no sign-up link
  std::string signupUrl;
  std::vector<CatalogChoice> models;
  std::string autoDetectLabel;  // empty: no auto-detect language row
  std::string extraLabel;       // empty: no extra field (EngineOptions::endpoint)
  std::vector<CatalogChoice> extraChoices;  // empty: the extra field is free text
  std::string promptLabel;      // empty: no prompt box
  bool hasTemperature = false;
  bool hasGpuChoice = false;
  bool hasLive = false;
  std::vector<FeatureRow> features;
};

// The description of `kind`; a value outside the nine kinds describes whisper.cpp.
EngineInfo describeEngine(EngineKind kind);

// Deepgram's eight feature switches, in display order.
std::vector<FeatureRow> deepgramFeatures();

}  // namespace velquarin::stt
