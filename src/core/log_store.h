// The run's diagnostics files: one folder per LogKind under one root, one
// file per run for the text kinds, one numbered file per span or phrase for
// the WAV kinds, and the start-up sweep that deletes what is past keep-for.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_kind.h"
#include "core/settings.h"

namespace velquarin::core {

// Local time as "2026-01-31_07-05-09".
std::string fileStamp(std::time_t when);

// The local time that a name beginning with a file stamp stands for: the
// stamp is the whole name or is followed by "." or "_". nullopt for a name
// that holds no stamp or whose stamp the calendar cannot convert.
std::optional<std::time_t> parseFileStamp(std::string_view name);

// The folder setting as a path, or documentsDir() / "Velquarin" when empty.
std::filesystem::path logRoot(std::string_view folder);

// Lexically normal, without trailing separators (a lone "/" keeps its one).
std::filesystem::path normalizeFolder(const std::filesystem::path& path);

// The folder text to store: empty when it names the default root, so the
// default follows the Documents folder if that moves; otherwise unchanged.
std::string storedLogFolder(std::string_view folder);

class LogStore {
 public:
  // Touches no file; a kind's folder is made at its first write.
  LogStore(LogSettings settings, std::time_t runStart);

  const LogSettings& settings() const { return settings_; }
  const std::filesystem::path& root() const { return root_; }
  const std::string& runStamp() const { return runStamp_; }

  bool isEnabled(LogKind kind) const;
  // root/id/runStamp + extension, whatever the keep-for.
  std::filesystem::path runFilePath(LogKind kind) const;

  // Appends the text and a line feed to this run's file of the kind, every
  // registered secret removed (secret_redaction.h).
  void appendLine(LogKind kind, std::string_view text);
  // Writes the bytes as root/id/"<stamp of when>_<counter, 4+ digits><ext>".
  void writeNumbered(LogKind kind, std::string_view bytes, std::time_t when);

 private:
  // Called with the mutex held. A folder that cannot be made stays failed.
  bool kindFolderReady(LogKind kind);

  LogSettings settings_;
  std::filesystem::path root_;
  std::string runStamp_;
  std::mutex mutex_;
  std::array<bool, kLogKindCount> folderReady_{};
  std::array<bool, kLogKindCount> folderFailed_{};
  std::array<std::int32_t, kLogKindCount> counter_{};
};

// The start-up sweep, before anything of the run is written: in each kind
// folder, deletes every stamped entry of a kind that is off and every one
// older than its keep-for (age > days x 86400 s), then the kind folder when it
// is left empty, then purgeLegacyLogs. Entries without a stamp (such as the
// log's "velquarin.log.1") are never touched. Errors are ignored.
void sweepOldLogs(const std::filesystem::path& root, const LogSettings& settings, std::time_t now);

// The same rule for the older layout: run folders named by a stamp directly
// under the root, holding one item per kind.
void purgeLegacyLogs(const std::filesystem::path& root, const LogSettings& settings, std::time_t now);

}  // namespace velquarin::core
