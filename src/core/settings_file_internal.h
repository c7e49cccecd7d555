// What the settings reader and writer share, and nothing else includes (their
// tests aside): the table of the settings outside the engine blocks, the
// engine toggles, and the rules for writing and reading one value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/engine_options.h"
#include "core/enum_array.h"
#include "core/settings.h"

namespace velquarin::core {

// --- The table -------------------------------------------------------------

// How a setting's value is written, and read back.
enum class SettingKind {
  text,         // plainValue, quoted only where it must be; readPlainValue
  quotedText,   // always quoted, so that a lone blank shows; unquote
  yesNo,        // "yes" or "no"; parseBool
  wholeNumber,  // parseIntOr, which keeps the earlier value
  number,       // a float in its shortest exact form; parseFloatOr
  apiKey,       // sealed under the master key
  keepFor,      // "off", "1d", "7d" or "1m"; anything else reads as "off"
};

// Where a setting lives in the record, for reading into it and writing from it.
template <class T>
struct SettingMember {
  std::function<T&(Settings&)> in;
  std::function<const T&(const Settings&)> of;
};
using AnySettingMember =
    std::variant<SettingMember<std::string>, SettingMember<bool>, SettingMember<std::int32_t>, SettingMember<float>>;

// From one lambda that takes `auto& s` and returns a reference into it.
template <class Access>
AnySettingMember settingMember(Access access) {
  using T = std::remove_cvref_t<std::invoke_result_t<Access, Settings&>>;
  return SettingMember<T>{access, access};
}

struct SettingRow {
  std::string_view lead;  // whole lines written above the setting: blanks, a section's heading
  std::string key;
  AnySettingMember member;
  SettingKind kind;
  std::string_view comment;  // after the value; empty: the line holds only the value
};

// Every setting outside the engine blocks, in the order written.
const std::vector<SettingRow>& settingRows();

struct EngineToggle {
  std::string_view name;
  bool stt::EngineOptions::*field;
  std::string_view comment;
};

// The thirteen toggles of a cloud engine block, in the order written.
extern const std::array<EngineToggle, 13> kEngineToggles;

// --- Writing one value -----------------------------------------------------

// Whether a plain value would not read back whole without quotes: it holds
// "#", begins or ends with a blank, a tab or a carriage return, or begins
// with a double quote.
bool plainValueNeedsQuotes(std::string_view text);

// A double quote, the text, a double quote; nothing is escaped.
std::string quote(std::string_view text);

// A value of a plain key as written: the text itself, or quote() of it when
// the text would not read back whole unquoted (plainValueNeedsQuotes).
std::string plainValue(std::string_view text);

// --- Reading one value -----------------------------------------------------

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

// Assigns one engine-block field other than apiKey (which the reader opens
// itself); false when `field` names none.
bool setEngineField(stt::EngineOptions& options, std::string_view field, std::string_view value);

// --- Older files -----------------------------------------------------------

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
