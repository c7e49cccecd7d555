#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/key_protection.h"
#include "core/log.h"
#include "core/log_store.h"
#include "core/private_files.h"
#include "core/settings_file.h"
#include "core/settings_file_internal.h"
#include "core/text.h"
#include "files/regular_file.h"

namespace velquarin::core {
namespace {

using stt::EngineKind;
using stt::EngineOptions;

constexpr std::string_view kChannel = "settings";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The leading number of `text` as `convert` (strtod_l or strtof_l) reads it
// in the C locale, or the fallback.
template <class Real>
Real parseRealOr(std::string_view text, Real fallback, Real (*convert)(const char*, char**, locale_t)) {
  const std::string copy(text);
  std::size_t start = 0;
  while (start < copy.size() && isBlank(copy[start])) {
    ++start;
  }
  if (start < copy.size() && (copy[start] == '+' || copy[start] == '-')) {
    ++start;
  }
  // strtod would also read "inf", "infinity" and "nan": no setting means those.
  if (start < copy.size() && (copy[start] == 'i' || copy[start] == 'I' || copy[start] == 'n' || copy[start] == 'N')) {
    return fallback;
  }
  char* end = nullptr;
  errno = 0;
  const Real value = convert(copy.c_str(), &end, cLocale());
  if (end == copy.c_str() || !std::isfinite(value)) {
    return fallback;
  }
  // ERANGE also flags a subnormal result, which the writer writes for a
  // subnormal value and which reads back exactly; only an underflow to zero
  // is out of range.
  if (errno == ERANGE && value == 0) {
    return fallback;
  }
  return value;
}

// A sealed key opened, a hand-typed plain key as it stands, or empty (with
// one WARN naming the setting) when the sealed form does not open.
std::optional<std::string> openedKey(std::string_view value, std::string_view settingName,
                                     const std::filesystem::path& masterKeyFile) {
  if (!isProtectedKey(value)) {
    return std::string(value);
  }
  if (auto key = openProtectedKey(value, masterKeyFile)) {
    return key;
  }
  logWarn(kChannel, "api key cannot be opened — enter it again", logField("setting", settingName));
  return std::nullopt;
}

const SettingRow* settingRow(std::string_view key) {
  for (const SettingRow& row : settingRows()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

bool setBool(EngineOptions& options, std::string_view field, bool value) {
  for (const EngineToggle& toggle : kEngineToggles) {
    if (toggle.name == field) {
      options.*toggle.field = value;
      return true;
    }
  }
  return false;
}

struct Reader {
  Settings settings;
  LegacySettings legacy;
  std::filesystem::path masterKeyFile;
  std::map<std::string, std::string, std::less<>> unopenedKeys;  // setting name -> the value as the file holds it
  bool anyKnownKey = false;
  // Unknown keys are reported in one line, however many a file holds.
  static constexpr std::size_t kUnknownKeysNamed = 5;
  std::vector<std::string> unknownKeys;  // the first kUnknownKeysNamed
  std::int64_t unknownKeyCount = 0;

  void noteUnknownKey(const std::string& key) {
    if (unknownKeys.size() < kUnknownKeysNamed) unknownKeys.push_back(key);
    ++unknownKeyCount;
  }

  void logUnknownKeys() const {
    if (unknownKeyCount == 0) return;
    std::string named;
    for (const auto& key : unknownKeys) named += (named.empty() ? "" : ", ") + key;
    logWarn(kChannel, "unknown keys", logField("count", unknownKeyCount), logField("keys", named));
  }

  // The key, or empty with the sealed value kept for the writer.
  std::string readKey(std::string_view value, const std::string& settingName) {
    auto key = openedKey(value, settingName, masterKeyFile);
    if (key) {
      unopenedKeys.erase(settingName);  // a later line for the same key decides
      return std::move(*key);
    }
    unopenedKeys[settingName] = std::string(value);
    return {};
  }

  template <class T>
  T& valueIn(const SettingRow& row) {
    return std::get<SettingMember<T>>(row.member).in(settings);
  }

  void readSetting(const SettingRow& row, std::string_view value, std::string_view raw) {
    switch (row.kind) {
      case SettingKind::text: valueIn<std::string>(row) = value; break;
      case SettingKind::quotedText: valueIn<std::string>(row) = unquote(raw); break;
      case SettingKind::yesNo: valueIn<bool>(row) = parseBool(value); break;
      case SettingKind::wholeNumber: {
        std::int32_t& number = valueIn<std::int32_t>(row);
        number = parseIntOr(value, number);
        break;
      }
      case SettingKind::number: {
        // Read as the float it is held in: through a double, the rounding twice
        // could give the neighbour of the float the writer wrote.
        float& number = valueIn<float>(row);
        number = parseFloatOr(value, number);
        break;
      }
      case SettingKind::apiKey: valueIn<std::string>(row) = readKey(value, row.key); break;
      case SettingKind::keepFor: valueIn<std::string>(row) = std::string(keepForId(parseKeepFor(value))); break;
    }
  }

  bool readEngine(std::string_view key, std::string_view value) {
    const auto dot = key.find('.');
    const auto kind = stt::engineKindFromId(key.substr(0, dot));
    if (!kind) {
      return false;
    }
    const std::string_view field = key.substr(dot + 1);
    if (field == "apiKey") {
      settings.engines[*kind].apiKey = readKey(value, std::string(key));
      return true;
    }
    if (!setEngineField(settings.engines[*kind], field, value)) {
      return false;
    }
    if (field == "language") {
      legacy.languageSet[*kind] = true;
    }
    return true;
  }

  // The keys of older files that stood outside the engine blocks.
  bool readLegacy(std::string_view key, std::string_view value) {
    if (key == "debugSaveAudio") {
      if (parseBool(value)) {
        settings.logs.keepFor[LogKind::Phrases] = "1d";
      }
    } else if (key == "model" || key == "language" || key == "cuda") {
      std::string& field = key == "model" ? legacy.model : key == "language" ? legacy.language : legacy.cuda;
      field = value;
      legacy.seen = true;
    } else if (key == "voiceCommands" || key == "vadSilenceMs" || key == "vadMinUtteranceMs") {
      legacy.seen = true;
    } else {
      return false;
    }
    return true;
  }

  void readLine(std::string_view untrimmed) {
    const std::string line = trimWhitespace(untrimmed);
    if (line.empty() || line[0] == '#') {
      return;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      return;
    }
    const std::string key = trimWhitespace(std::string_view(line).substr(0, equals));
    const std::string_view raw = std::string_view(line).substr(equals + 1);
    const std::string value = readPlainValue(raw);
    const std::string_view k = key;

    bool known = true;
    // Older files called the phrase recordings "audio".
    if (const SettingRow* row = settingRow(k == "log.audio" ? std::string_view("log.phrases") : k)) {
      readSetting(*row, value, raw);
    } else if (k.find('.') != std::string_view::npos) {
      known = readEngine(k, value);
    } else {
      known = readLegacy(k, value);
    }
    if (!known) {
      noteUnknownKey(key);
    }
    anyKnownKey = anyKnownKey || known;
  }
};

}  // namespace

bool parseBool(std::string_view text) {
  const std::string lower = toLowerUtf8(text);
  return lower == "on" || lower == "yes" || lower == "true" || lower == "1";
}

double parseDoubleOr(std::string_view text, double fallback) { return parseRealOr(text, fallback, strtod_l); }

float parseFloatOr(std::string_view text, float fallback) { return parseRealOr(text, fallback, strtof_l); }

std::int32_t parseIntOr(std::string_view text, std::int32_t fallback) {
  if (text.size() >= 2 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') {
    text.remove_prefix(1);
  }
  std::int32_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Out of 32 bits is result_out_of_range: never a wrapped number.
  if (result.ec != std::errc() || result.ptr == text.data()) {
    return fallback;
  }
  return value;
}

std::string unquote(std::string_view text) {
  std::string trimmed = trimWhitespace(text);
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    return trimmed.substr(1, trimmed.size() - 2);
  }
  return trimmed;
}

std::string readPlainValue(std::string_view raw) {
  const std::string text = trimWhitespace(raw);
  if (text.size() >= 2 && text.front() == '"') {
    // The closing quote is the last one followed by nothing or by a comment.
    for (std::size_t close = text.size() - 1; close > 0; --close) {
      if (text[close] != '"') {
        continue;
      }
      std::size_t after = close + 1;
      while (after < text.size() && isBlank(text[after])) {
        ++after;
      }
      if (after == text.size() || text[after] == '#') {
        const std::string_view inside = std::string_view(text).substr(1, close - 1);
        // Only a value that needed the quotes loses them, so an older file's
        // "USB Mic" still reads with its quotes, as it always did.
        if (plainValueNeedsQuotes(inside)) {
          return std::string(inside);
        }
        break;
      }
    }
  }
  return trimWhitespace(std::string_view(text).substr(0, text.find('#')));
}

bool setEngineField(EngineOptions& options, std::string_view field, std::string_view value) {
  if (field == "model") {
    options.model = value;
  } else if (field == "endpoint" || field == "resource") {
    options.endpoint = value;
  } else if (field == "language") {
    options.language = value;
  } else if (field == "prompt") {
    options.prompt = value;
  } else if (field == "temperature") {
    options.temperature = parseDoubleOr(value, options.temperature);
  } else if (field == "gpuMode") {
    options.gpuMode = parseIntOr(value, options.gpuMode);
  } else if (field == "secondaryLanguage" || field == "liveInterim") {
    // Retired fields: accepted so an older file warns about nothing.
  } else {
    return setBool(options, field, parseBool(value));
  }
  return true;
}

std::string retiredModelReplacement(EngineKind kind, std::string_view model) {
  struct Retired {
    EngineKind kind;
    std::string_view model;
    std::string_view replacement;
  };
  static constexpr Retired kRetired[] = {
      {EngineKind::openAi, "gpt-4o-transcribe", "gpt-transcribe"},
      {EngineKind::openAi, "gpt-4o-mini-transcribe", "gpt-transcribe"},
      {EngineKind::deepgram, "enhanced", "nova-3"},
      {EngineKind::deepgram, "base", "nova-3"},
      {EngineKind::assemblyAi, "best", "universal-3-5-pro"},
      {EngineKind::assemblyAi, "nano", "universal-2"},
      {EngineKind::google, "default", "latest_short"},
  };
  for (const Retired& r : kRetired) {
    if (r.kind == kind && r.model == model) {
      return std::string(r.replacement);
    }
  }
  return {};
}

void migrateLegacySettings(Settings& settings, const LegacySettings& legacy) {
  if (legacy.seen) {
    if (!legacy.language.empty()) {
      for (std::size_t i = 0; i < stt::kEngineCount; ++i) {
        const auto kind = static_cast<EngineKind>(i);
        if (kind != EngineKind::speechmatics && !legacy.languageSet[kind]) {
          settings.engines[kind].language = legacy.language;
        }
      }
    }
    if (!legacy.model.empty()) {
      settings.engines[EngineKind::whisperCpp].model = legacy.model;
    }
    if (!legacy.cuda.empty()) {
      const std::int32_t mode = legacy.cuda == "yes" ? 1 : legacy.cuda == "no" ? 2 : 0;
      settings.engines[EngineKind::whisperCpp].gpuMode = mode;
      settings.engines[EngineKind::ct2].gpuMode = mode;
    }
    logInfo(kChannel, "migrated app-wide keys into the engine blocks", logField("language", legacy.language),
            logField("model", legacy.model));
  }
  for (std::size_t i = 0; i < stt::kEngineCount; ++i) {
    const auto kind = static_cast<EngineKind>(i);
    std::string& model = settings.engines[kind].model;
    const std::string replacement = retiredModelReplacement(kind, model);
    if (!replacement.empty()) {
      logWarn(kChannel, "model retired — switched to its replacement", logField("engine", stt::engineId(kind)),
              logField("was", model), logField("now", replacement));
      model = replacement;
    }
  }
}

namespace {

// The file's text; nullopt when there is none or it is refused (a named
// pipe, a device, a file far larger than any settings file), which is logged
// with its reason and never copied aside.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::string text, error;
  switch (files::readRegularFile(path, kMaxConfigFileBytes, text, error, files::EmptyFile::read)) {
    case files::FileRead::read: return text;
    case files::FileRead::missing: return std::nullopt;
    case files::FileRead::refused: break;
  }
  logWarn(kChannel, "settings file not read — starting on the defaults", logField("msg", error));
  return std::nullopt;
}

// A file that holds something but not one setting (random bytes, another
// program's file) is kept beside it before the first rewrite replaces it.
void keepUnreadableFile(const std::filesystem::path& path, std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return;
  }
  std::filesystem::path copy = path;
  copy += ".bad";
  if (replaceFileAtomically(copy, text)) {
    logWarn(kChannel, "settings file holds no setting — kept a copy before it is rewritten",
            logField("copy", copy.string()));
  } else {
    logWarn(kChannel, "settings file holds no setting — its copy could not be kept", logField("copy", copy.string()));
  }
}

Settings readSettingsFile(const std::filesystem::path& path, const std::filesystem::path& masterKeyFile) {
  removeStaleReplacements(path);
  Reader reader;
  reader.masterKeyFile = masterKeyFile;
  const auto text = readWholeFile(path);
  if (!text) {
    return Settings{};
  }
  std::string_view rest = *text;
  // The writer never writes a byte-order mark, but an editor may add one.
  if (rest.starts_with(kByteOrderMark)) {
    rest.remove_prefix(kByteOrderMark.size());
  }
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    reader.readLine(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  reader.logUnknownKeys();
  if (!reader.anyKnownKey) {
    keepUnreadableFile(path, *text);
  }

  Settings& s = reader.settings;
  s.unopenedKeys = UnopenedKeys(std::move(reader.unopenedKeys));
  registerKeysAsSecrets(s);
  s.logs.folder = storedLogFolder(s.logs.folder);
  migrateLegacySettings(s, reader.legacy);
  const EngineKind kind = stt::engineKindFromId(s.engine).value_or(EngineKind::whisperCpp);
  const stt::EngineOptions& active = s.engines[kind];
  logInfo(kChannel, "loaded", logField("engine", s.engine), logField("model", active.model),
          logField("language", active.language.empty() ? std::string("auto") : active.language),
          logField("logs", logRoot(s.logs.folder).string()));
  return std::move(reader.settings);
}

// The folders behind the master key and the log root need a home folder;
// without one the program still starts, on the defaults.
template <class Read>
Settings defaultsOnError(Read read) {
  try {
    return read();
  } catch (const std::exception& e) {
    logError(kChannel, "settings not read — starting on the defaults", logField("msg", e.what()));
    return Settings{};
  }
}

}  // namespace

Settings loadSettings(const std::filesystem::path& path, const std::filesystem::path& masterKeyFile) {
  return defaultsOnError([&] { return readSettingsFile(path, masterKeyFile); });
}

Settings loadSettings(const std::filesystem::path& path) {
  return defaultsOnError([&] { return readSettingsFile(path, masterKeyPath()); });
}

}  // namespace velquarin::core
