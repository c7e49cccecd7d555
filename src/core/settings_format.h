// What the settings reader and writer must agree on, in one place: the rule
// for quoting a plain value, the engine toggles, and the sealed keys that a
// reading could not open and the next writes must carry over unchanged.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine_options.h"

namespace velquarin::core {

// Whether a plain value would not read back whole without quotes: it holds
// "#", begins or ends with a blank, a tab or a carriage return, or begins
// with a double quote.
bool plainValueNeedsQuotes(std::string_view text);

struct EngineToggle {
  std::string_view name;
  bool stt::EngineOptions::*field;
  std::string_view comment;
};

// The thirteen toggles of a cloud engine block, in the order written.
extern const std::array<EngineToggle, 13> kEngineToggles;

// Sealed keys of one settings file that did not open when it was last read
// (a damaged or missing master key, a file from another machine), by setting
// name ("deepgram.apiKey"). The record holds those keys empty; the writer
// puts each value back as it stood until a new key is saved for it, so a
// master key that is repaired later opens them again.
void keepUnopenedKeys(const std::filesystem::path& settingsFile, std::map<std::string, std::string> values);
std::optional<std::string> unopenedKey(const std::filesystem::path& settingsFile, std::string_view setting);
void forgetUnopenedKey(const std::filesystem::path& settingsFile, std::string_view setting);

}  // namespace velquarin::core
