/*
 * Converts between the logs dialog's controls and LogSettings, and chooses the folders Browse and
 * Open folder start from; only the folder checks touch the file system.
 */
#include "app/dialogs/logs_form.h"

#include "core/log_kind.h"
#include "core/log_store.h"
#include "core/text.h"

namespace velquarin::app {

void applyLogsEntries(const LogsEntries& entries, core::LogSettings& logs) {
  logs.folder = core::storedLogFolder(core::trimWhitespace(entries.folder));
  for (std::size_t k = 0; k < core::kLogKindCount; ++k) {
    const int selection = entries.keepSelections[k];
    // Accepts only selections from 0 to OneMonth; -1 (no selection) or anything larger keeps the
    // stored keep-for.
    if (selection < 0 || selection > static_cast<int>(core::KeepFor::OneMonth)) continue;
    logs.keepFor[static_cast<core::LogKind>(k)] = std::string(core::keepForId(static_cast<core::KeepFor>(selection)));
  }
}

int keepForSelection(std::string_view stored) { return static_cast<int>(core::parseKeepFor(stored)); }

std::string shownLogFolder(const core::LogSettings& logs) { return core::logRoot(logs.folder).string(); }

std::filesystem::path browseStart(std::string_view fieldText) {
  const std::string typed = core::trimWhitespace(fieldText);
  std::filesystem::path folder(typed);
  // A relative path names no folder the user could mean here.
  if (typed.empty() || folder.is_relative()) folder = core::logRoot({});
  // The picker shows an empty view for a folder that is not there yet.
  for (folder = core::normalizeFolder(folder);; folder = folder.parent_path()) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error) || folder == folder.parent_path()) return folder;
  }
}

std::filesystem::path folderToOpen(const std::filesystem::path& currentRoot) {
  std::error_code error;
  // A failed check counts as missing, so the parent is opened instead.
  if (std::filesystem::exists(currentRoot, error) && !error) return currentRoot;
  return core::normalizeFolder(currentRoot).parent_path();
}

std::string runFilesText(std::string_view stamp) { return "This run's files: " + std::string(stamp) + ".*"; }

}  // namespace velquarin::app
