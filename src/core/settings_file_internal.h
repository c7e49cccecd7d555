// What the settings reader and writer share, and nothing else includes (their
// tests aside): the rules for writing and reading one value, and the keys of
// older files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/engine_options.h"
#include "core/enum_array.h"
#include "core/settings.h"

namespace velquarin::core {

// --- Writing ---------------------------------------------------------------

// A double quote, the text, a double quote; nothing is escaped.
std::string quote(std::string_view text);

// A value of a plain key as written: the text itself, or quote() of it when
// the text would not read back whole unquoted (plainValueNeedsQuotes).
std::string plainValue(std::string_view text);

// One engine block, from its empty line to its last toggle.
void writeEngineBlock(std::ostream& out, stt::EngineKind kind, const stt::EngineOptions& options,
                      const std::filesystem::path& masterKeyFile);

// --- Reading ---------------------------------------------------------------

// "on", "yes", "true" or "1", in any letter case.
bool parseBool(std::string_view text);

// The leading decimal or scientific number in the C locale; the fallback for
// no number, "inf" or "nan", or a value out of a double's range (beyond its
// largest, or so small that it reads as zero; a subnormal reads as itself).
double parseDoubleOr(std::string_view text, double fallback);
// The same for a setting held as a float, rounded once to the nearest float.
float parseFloatOr(std::string_view text, float fallback);

// The leading base-10 whole number (optional sign); the fallback for no
// number or one that does not fit 32 bits.
std::int32_t parseIntOr(std::string_view text, std::int32_t fallback);

// Trimmed, then the inside of one pair of enclosing double quotes if any.
std::string unquote(std::string_view text);

// The value of a plain key from the text after its "=": the inside of the
// quotes that plainValue() adds, else the text up to its first "#", trimmed.
std::string readPlainValue(std::string_view raw);

// Assigns one engine-block field; false when `field` names none. A sealed
// apiKey is opened under `masterKeyFile`; one that cannot be opened becomes
// empty with one WARN naming `settingName`.
bool setEngineField(stt::EngineOptions& options, std::string_view field, std::string_view value,
                    std::string_view settingName = {}, const std::filesystem::path& masterKeyFile = {});

// The app-wide keys of older files, gathered during one reading.
struct LegacySettings {
  std::string model;
  std::string language;
  std::string cuda;
  bool seen = false;
  EnumArray<bool, stt::EngineKind, stt::kEngineCount> languageSet{};
};

// Moves older app-wide keys into the engine blocks and replaces retired models.
void migrateLegacySettings(Settings& settings, const LegacySettings& legacy);

// The model that replaces a retired one (exact, case-sensitive); empty when
// the model is not retired.
std::string retiredModelReplacement(stt::EngineKind kind, std::string_view model);

}  // namespace velquarin::core
