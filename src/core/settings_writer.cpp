/*
 * Builds the whole settings text in memory and puts it in place with one atomic replace, or leaves
 * the old file untouched when any step failed. saveSettings writes the heading, one line per
 * setting row through writeSetting, then one block per engine through writeBlock. Every API key on
 * the way passes through one KeyWriter, which seals it with the master key file or carries over
 * the sealed value the last reading could not open. Only after the replace succeeds are the
 * carried values that a newly sealed key supersedes forgotten.
 */
#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>
#include <vector>

#include "core/codecs.h"
#include "core/key_protection.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/settings_file.h"
#include "core/settings_file_internal.h"

namespace velquarin::core {
namespace {

using stt::EngineKind;
using stt::EngineOptions;

constexpr std::string_view kChannel = "settings";
// The reader cuts a plain value at its first "#", so whatever follows this gap reads as a comment
// and never joins the value.
constexpr std::string_view kCommentGap = "   # ";

constexpr std::string_view kFileHeading =
    "# Velquarin settings. Auto-saved whenever a dialog changes something,\n"
    "# and rewritten in full — so a hand edit survives only until the\n"
    "# next dialog. Every option Velquarin has is written here, whether it\n"
    "# is on or off, with what it does beside it. Restart to apply a\n"
    "# hand edit.\n"
    "\n";

constexpr std::string_view kEnginesHeading =
    "\n"
    "# --- The engines --------------------------------------------------\n"
    "#\n"
    "# One block per engine, named the way `engine =` names it, so switching\n"
    "# engines never disturbs another one's key or language (ADR-0036). Only\n"
    "# the keys an engine can act on are written: a local engine has no API\n"
    "# key and no formatting toggles, a cloud engine has no GPU mode. The\n"
    "# reader still accepts any of them for any engine, so a line added by\n"
    "# hand is never lost.\n"
    "#\n"
    "# Every toggle takes on | off.\n";

// The format has no escape for line feeds: each becomes a blank, as the
// dialogs do, so a value can never start a line. A carriage return stays (the
// reader ends lines at line feeds only); at a plain value's edge it is
// quoted like a blank.
std::string oneLine(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

// flag gives yes/no for the app-wide rows and toggle gives on/off for engine toggles; parseBool
// reads both spellings back as the same bool.
std::string flag(bool value) { return value ? "yes" : "no"; }
std::string_view toggle(bool value) { return value ? "on" : "off"; }

std::string wholeNumber(std::int64_t value) { return std::to_string(value); }

// Writes the keys of one file: each key sealed, or the sealed value the
// reading could not open carried over while the key is empty.
struct KeyWriter {
  KeyWriter(std::filesystem::path master, const UnopenedKeys& unopened)
      : masterKeyFile(std::move(master)), unopenedKeys(unopened) {}

  std::filesystem::path masterKeyFile;
  const UnopenedKeys& unopenedKeys;
  bool failed = false;                // a key could not be sealed
  std::string failure;                // why, for the caller
  std::vector<std::string> resealed;  // settings whose carried value a new key replaces

  // The setting name must match the one the reader recorded, such as "deepgram.apiKey", or the
  // carried value is not found and an empty key is written.
  std::string value(std::string_view key, const std::string& settingName) {
    // An empty key means no key is held in memory; the sealed text from the last reading, if any,
    // is written back as it stood, otherwise an empty value.
    if (key.empty()) {
      const auto carried = unopenedKeys.find(settingName);
      return carried ? plainValue(*carried) : std::string();
    }
    std::string why;
    if (auto sealed = protectKey(key, masterKeyFile, &why)) {
      // Recorded so that saveSettings can drop the carried value once the new sealed one is on
      // disk.
      resealed.push_back(settingName);
      return *sealed;
    }
    // Never in the clear: the caller leaves the old file as it is.
    failed = true;
    failure = "the API key " + settingName + " could not be protected: " + why;
    logWarn(kChannel, "api key not saved — it could not be protected", logField("setting", settingName),
            logField("msg", why));
    return {};
  }
};

// Each line comes out as "key = value", optionally followed by the comment gap and the comment.
struct Writer {
  std::ostream& out;

  void empty() { out << '\n'; }
  void setting(std::string_view key, std::string_view value, std::string_view comment) {
    out << key << " = " << value << kCommentGap << comment << '\n';
  }
  void bare(std::string_view key, std::string_view value) { out << key << " = " << value << '\n'; }
};

// With the value off, a toggle's "#" stands this many characters after the
// engine id, so the comments of a block line up.
constexpr std::size_t kToggleCommentColumn = 25;

void writeBlock(std::ostream& out, EngineKind kind, const EngineOptions& options, KeyWriter& keys) {
  Writer w{out};
  const std::string id(stt::engineId(kind));
  w.empty();
  w.setting(id + ".model", plainValue(oneLine(options.model)),
            "what it decodes with — a model id, or the file name for a local engine");
  w.setting(id + ".language", plainValue(oneLine(options.language)),
            "a code like pt; empty = auto-detect, which each engine spells its own way");
  w.setting(id + ".prompt", plainValue(oneLine(options.prompt)),
            "names and jargon to bias towards, each mentioned once (never repeat one)");
  // A local engine gets only model, language, prompt and gpuMode; the return skips the key,
  // endpoint, temperature and every toggle.
  if (stt::isLocalEngine(kind)) {
    w.setting(id + ".gpuMode", wholeNumber(options.gpuMode),
              "0 = probe and fall back to CPU · 1 = force GPU · 2 = CPU only");
    return;
  }
  // The name is built the same way the reader builds it from the line's key, so a carried value is
  // looked up under the same name.
  w.setting(id + ".apiKey", keys.value(options.apiKey, id + ".apiKey"),
            "your own key with this provider; empty = this engine is not configured");
  w.setting(id + ".endpoint", plainValue(oneLine(options.endpoint)),
            "only where the key does not say: Azure resource name, Speechmatics region");
  w.setting(id + ".temperature", shortestNumber(options.temperature),
            "OpenAI and Groq only; 0 = deterministic, which is what dictation wants");
  for (const EngineToggle& t : kEngineToggles) {
    // For a toggle name of 9 characters: 25 − (9 + 7) = 16 blanks. With the value "on" the line is
    // one character shorter, so its "#" stands one column further left.
    const std::size_t blanks = kToggleCommentColumn - (t.name.size() + std::string_view(". = off").size());
    out << id << '.' << t.name << " = " << toggle(options.*t.field) << std::string(blanks, ' ') << "# " << t.comment
        << '\n';
  }
}

template <class T>
const T& valueOf(const SettingRow& row, const Settings& s) {
  return std::get<SettingMember<T>>(row.member).of(s);
}

void writeSetting(Writer& w, const SettingRow& row, const Settings& s, KeyWriter& keys) {
  std::string value;
  switch (row.kind) {
    case SettingKind::text:
    // keepFor is written as plain text; the reader passes it through parseKeepFor, so an unknown
    // id comes back as whatever keepForId gives.
    case SettingKind::keepFor: value = plainValue(oneLine(valueOf<std::string>(row, s))); break;
    // Always quoted, matching the reader, which takes quotedText from the raw text through unquote
    // rather than through readPlainValue.
    case SettingKind::quotedText: value = quote(oneLine(valueOf<std::string>(row, s))); break;
    case SettingKind::yesNo: value = flag(valueOf<bool>(row, s)); break;
    case SettingKind::wholeNumber: value = wholeNumber(valueOf<std::int32_t>(row, s)); break;
    case SettingKind::number: value = shortestNumber(valueOf<float>(row, s)); break;
    case SettingKind::apiKey: value = keys.value(valueOf<std::string>(row, s), row.key); break;
  }
  // The row's lead text is written as it stands, before the setting's own line.
  w.out << row.lead;
  if (row.comment.empty()) {
    w.bare(row.key, value);
  } else {
    w.setting(row.key, value, row.comment);
  }
}

}  // namespace

// Nothing inside is escaped; unquote strips exactly one outer pair, so inner quotes read back as
// they were.
std::string quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

// Example: " USB Mic" begins with a blank, so it is written quoted; readPlainValue removes those
// quotes only because the inside needs them, and the blank survives.
std::string plainValue(std::string_view text) { return plainValueNeedsQuotes(text) ? quote(text) : std::string(text); }

// why may be null; when given, it receives the reason for a false result.
bool saveSettings(const std::filesystem::path& path, const Settings& s, const std::filesystem::path& masterKeyFile,
                  std::string* why) {
  std::ostringstream out;
  Writer w{out};
  KeyWriter keys(masterKeyFile, s.unopenedKeys);
  out << kFileHeading;
  for (const SettingRow& row : settingRows()) writeSetting(w, row, s, keys);
  out << kEnginesHeading;
  for (std::size_t i = 0; i < stt::kEngineCount; ++i) {
    const auto kind = static_cast<EngineKind>(i);
    writeBlock(out, kind, s.engines[kind], keys);
  }
  // !out catches a failed stream; keys.failed means a key could not be sealed, and either way no
  // file is touched.
  if (!out || keys.failed) {
    if (why != nullptr) *why = keys.failed ? keys.failure : "the settings text could not be made";
    return false;
  }
  if (!replaceFileAtomically(path, out.str(), why)) {
    return false;
  }
  // Only after a successful replace: had the write failed, the carried values would still be the
  // only copy of those keys.
  for (const auto& setting : keys.resealed) s.unopenedKeys.forget(setting);
  return true;
}

bool saveSettings(const std::filesystem::path& path, const Settings& settings) {
  return saveSettings(path, settings, masterKeyPath());
}

}  // namespace velquarin::core
