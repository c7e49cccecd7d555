// The modal dialog in which the user chooses where the diagnostics files go
// and how long each kind is kept.
#pragma once

#include <filesystem>
#include <string>

#include <wx/window.h>

#include "core/settings.h"

namespace velquarin::app {

// `currentRoot` is the folder this run writes to (empty: no store), `runStamp`
// this run's file stamp. OK copies the controls into `logs` and returns true;
// Cancel or closing the window returns false and changes nothing.
bool runLogsDialog(core::LogSettings& logs, const std::filesystem::path& currentRoot, const std::string& runStamp,
                   wxWindow* parent = nullptr);

// The window names of the dialog's controls, for tests that drive them.
namespace logs_dialog_names {
inline constexpr const char* folder = "logFolder";
inline constexpr const char* keepForPrefix = "keepFor.";  // then logKindId
inline constexpr const char* runFiles = "runFiles";
inline constexpr const char* changeNote = "changeNote";
}  // namespace logs_dialog_names

}  // namespace velquarin::app
