/*
 * Decides where the diagnostics files go and how long they stay. Local-time stamps name every
 * file: fileStamp writes them and parseFileStamp reads them back through mktime, so a name's age
 * can be measured. A LogStore, made once per run from settings and the start time, appends text
 * kinds to one stamped file per kind and writes WAV kinds as numbered files, creating each kind
 * folder at its first write under its mutex. sweepOldLogs and purgeLegacyLogs compare each stamped
 * name's age with its kind's keep-for and delete what has expired.
 */
#include "core/log_store.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/private_files.h"
#include "core/secret_redaction.h"
#include "core/user_folders.h"

namespace velquarin::core {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecondsPerDay = 86400;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// No bounds or digit checks; callers have validated the positions first.
int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Whether an entry of the given age goes under this keep-for.
bool isExpired(KeepFor keep, std::int64_t ageSeconds) {
  // Off deletes an entry whatever its age.
  if (keep == KeepFor::Off) {
    return true;
  }
  // Strictly greater: for 7 days the limit is 604800 s, so an entry exactly that old stays and one
  // a second older goes.
  return ageSeconds > static_cast<std::int64_t>(keepForDays(keep)) * kSecondsPerDay;
}

void removeQuietly(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
}

bool isEmptyFolder(const fs::path& path) {
  std::error_code error;
  // symlink_status means a link is never removed as an empty folder; an error from is_empty also
  // gives false.
  return fs::is_directory(fs::symlink_status(path, error)) && fs::is_empty(path, error) && !error;
}

// Any text parseKeepFor does not know counts as Off, so that kind is disabled and its files are
// swept.
KeepFor keepOf(const LogSettings& settings, LogKind kind) { return parseKeepFor(settings.keepFor[kind]); }

// A kind from outside the enumeration (a cast number) names no folder and no file.
bool isLogKind(LogKind kind) {
  const auto index = static_cast<int>(kind);
  return index >= 0 && index < static_cast<int>(kLogKindCount);
}

// The folder's entries, read before any is deleted. An error while stepping
// through the folder ends the list there; what was read is still swept.
std::vector<fs::directory_entry> listFolder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  // An error from the constructor or from increment stops the loop.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(*it);
  }
  return entries;
}

}  // namespace

std::string fileStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::optional<std::time_t> parseFileStamp(std::string_view name) {
  // "2026-01-31_07-05-09" and names continuing with "_0003.wav" or ".log" pass; one continuing "x"
  // or shorter than 19 characters fails.
  if (name.size() < 19) {
    return std::nullopt;
  }
  if (name.size() > 19 && name[19] != '.' && name[19] != '_') {
    return std::nullopt;
  }
  if (name[4] != '-' || name[7] != '-' || name[13] != '-' || name[16] != '-' || name[10] != '_') {
    return std::nullopt;
  }
  // Every position except the separators checked just above.
  for (const std::size_t pos : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!isDigit(name[pos])) {
      return std::nullopt;
    }
  }
  std::tm local{};
  local.tm_year = digitsAt(name, 0, 4) - 1900;
  local.tm_mon = digitsAt(name, 5, 2) - 1;
  local.tm_mday = digitsAt(name, 8, 2);
  local.tm_hour = digitsAt(name, 11, 2);
  local.tm_min = digitsAt(name, 14, 2);
  local.tm_sec = digitsAt(name, 17, 2);
  // Seconds may reach 60 for a leap second; a day past the month's end, such as 02-31, passes here
  // and mktime normalises it into the next month.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > 31 || local.tm_hour > 23 ||
      local.tm_min > 59 || local.tm_sec > 60) {
    return std::nullopt;
  }
  // -1 lets mktime decide whether summer time applied at that local time.
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  // mktime also returns -1 for one second before the epoch, which is rejected along with real
  // failures.
  if (when == static_cast<std::time_t>(-1)) {
    return std::nullopt;
  }
  return when;
}

fs::path logRoot(std::string_view folder) {
  if (!folder.empty()) {
    return fs::path(std::string(folder));
  }
  return documentsDir() / "Velquarin";
}

fs::path normalizeFolder(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  // Strips trailing slashes lexically_normal may keep, so "a/b/" and "a/b" compare equal.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

std::string storedLogFolder(std::string_view folder) {
  if (folder.empty()) {
    return {};
  }
  // Both sides are normalised, so a trailing slash or a "." segment still matches the default.
  const fs::path defaultRoot = normalizeFolder(documentsDir() / "Velquarin");
  const fs::path given = normalizeFolder(fs::path(std::string(folder)));
  // path equality compares element by element, byte for byte.
  if (defaultRoot == given) {
    return {};
  }
  return std::string(folder);
}

// root_ must read settings_, not the moved-from parameter; this works because settings_ is
// declared before root_.
LogStore::LogStore(LogSettings settings, std::time_t runStart)
    : settings_(std::move(settings)), root_(logRoot(settings_.folder)), runStamp_(fileStamp(runStart)) {}

// Numbers cast from outside the enumeration are never enabled.
bool LogStore::isEnabled(LogKind kind) const { return isLogKind(kind) && keepOf(settings_, kind) != KeepFor::Off; }

fs::path LogStore::runFilePath(LogKind kind) const {
  // The kind is not range-checked here; the row lookups fall back to Diagnostics for an unknown
  // number.
  return root_ / std::string(logKindId(kind)) / (runStamp_ + std::string(logKindExtension(kind)));
}

bool LogStore::kindFolderReady(LogKind kind) {
  // Indexes without a range check; callers pass only kinds isEnabled accepted.
  const auto index = static_cast<std::size_t>(kind);
  if (folderReady_[index]) {
    return true;
  }
  if (folderFailed_[index]) {
    return false;
  }
  // One attempt per kind for the store's life: once it fails, later writes of that kind are
  // dropped.
  if (createPrivateDirectories(root_ / std::string(logKindId(kind)))) {
    folderReady_[index] = true;
    return true;
  }
  folderFailed_[index] = true;
  return false;
}

void LogStore::appendLine(LogKind kind, std::string_view text) {
  if (!isEnabled(kind)) {
    return;
  }
  // A row holds what an engine answered, which may echo a key.
  std::string line = redactSecrets(text);
  line += '\n';
  // Redaction runs before the lock, keeping the locked span short.
  std::lock_guard lock(mutex_);
  if (kindFolderReady(kind)) {
    appendToFile(runFilePath(kind), line);
  }
}

void LogStore::writeNumbered(LogKind kind, std::string_view bytes, std::time_t when) {
  if (!isEnabled(kind)) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!kindFolderReady(kind)) {
    return;
  }
  // The counter is per kind and rises only after a successful write, so a failed write's number is
  // reused. The name takes the stamp of when, so two spans in the same second get "..._0000.wav"
  // and "..._0001.wav"; %04d widens past 9999.
  std::int32_t& counter = counter_[static_cast<std::size_t>(kind)];
  char name[96];
  std::snprintf(name, sizeof name, "%s_%04d%s", fileStamp(when).c_str(), static_cast<int>(counter),
                std::string(logKindExtension(kind)).c_str());
  if (writePrivateFile(root_ / std::string(logKindId(kind)) / name, bytes)) {
    ++counter;
  }
}

void sweepOldLogs(const fs::path& root, const LogSettings& settings, std::time_t now) {
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return;
  }
  for (std::size_t i = 0; i < kLogKindCount; ++i) {
    const auto kind = static_cast<LogKind>(i);
    const fs::path folder = root / std::string(logKindId(kind));
    // A link could point anywhere; only a real kind folder is swept.
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
      continue;
    }
    const KeepFor keep = keepOf(settings, kind);
    for (const fs::directory_entry& entry : listFolder(folder)) {
      // Names without a stamp, such as "velquarin.log.1", are left alone.
      const auto stamp = parseFileStamp(entry.path().filename().string());
      if (!stamp) {
        continue;
      }
      // A stamp in the future gives a negative age, kept unless the kind is Off.
      const std::int64_t age = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(*stamp);
      if (isExpired(keep, age)) {
        removeQuietly(entry.path());
      }
    }
    if (isEmptyFolder(folder)) {
      fs::remove(folder, error);
    }
  }
  // Reached only when the root is a directory.
  purgeLegacyLogs(root, settings, now);
}

void purgeLegacyLogs(const fs::path& root, const LogSettings& settings, std::time_t now) {
  // Item i belongs to LogKind i, so this order must match the enum.
  static constexpr std::array<const char*, kLogKindCount> kLegacyItems = {"velquarin.log", "utterances.csv",
                                                                          "transcripts.txt", "words", "phrases"};
  for (const fs::directory_entry& entry : listFolder(root)) {
    const fs::path& run = entry.path();
    const std::string name = run.filename().string();
    std::error_code error;
    // Only a bare 19-character stamp naming a real folder is a legacy run; links are not followed.
    if (name.size() != 19 || !fs::is_directory(entry.symlink_status(error))) {
      continue;
    }
    const auto stamp = parseFileStamp(name);
    if (!stamp) {
      continue;
    }
    const std::int64_t age = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(*stamp);
    for (std::size_t i = 0; i < kLogKindCount; ++i) {
      if (isExpired(keepOf(settings, static_cast<LogKind>(i)), age)) {
        removeQuietly(run / kLegacyItems[i]);
      }
    }
    // The legacy "audio" folder follows the Phrases keep-for.
    if (isExpired(keepOf(settings, LogKind::Phrases), age)) {
      removeQuietly(run / "audio");
    }
    if (isEmptyFolder(run)) {
      fs::remove(run, error);
    }
  }
}

}  // namespace velquarin::core
