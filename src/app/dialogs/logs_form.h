// What the logs dialog's controls hold and what OK writes into the
// diagnostics settings, and where Browse starts and Open folder goes. Pure
// logic apart from the one look at whether a folder exists.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace velquarin::app {

struct LogsEntries {
  std::string folder;                                                       // the folder field as typed
  std::array<int, core::kLogKindCount> keepSelections{-1, -1, -1, -1, -1};  // in LogKind order
};

// The field's text trimmed, the default root stored as the empty folder; each
// kind's keep-for from its choice (no selection keeps the stored one).
void applyLogsEntries(const LogsEntries& entries, core::LogSettings& logs);

// The choice row (KeepFor order) that a stored keep-for id shows.
int keepForSelection(std::string_view stored);

// The folder field's text: the stored folder, or the default root.
std::string shownLogFolder(const core::LogSettings& logs);

// Where the folder picker opens: the field's folder (the default root when
// the field is empty or relative), or the nearest folder above it that
// exists, so the Documents folder while the default root is not made yet.
std::filesystem::path browseStart(std::string_view fieldText);

// This run's folder when it exists, else its parent.
std::filesystem::path folderToOpen(const std::filesystem::path& currentRoot);

// "This run's files: " + stamp + ".*"
std::string runFilesText(std::string_view stamp);

}  // namespace velquarin::app
