// The user's own folders and the program's entry in the session's autostart.
//
// Linux: application data is $XDG_DATA_HOME/Velquarin (~/.local/share by
// default), Documents is XDG_DOCUMENTS_DIR of user-dirs.dirs (~/Documents by
// default), and starting at login is an XDG autostart desktop entry. Folders
// the program creates are 0700. Nothing here logs but a refused file of the
// desktop's (a named pipe, a device, a huge file), once per reason.
#pragma once

#include <filesystem>
#include <string>

namespace velquarin::core {

// The application-data folder, created with its missing ancestors on every
// call (failures are ignored; they show when a file there cannot be opened).
// Throws std::runtime_error when the user has no home folder at all.
std::filesystem::path appDataDir();

// The Documents folder; never created.
std::filesystem::path documentsDir();

// appDataDir() / "models", created like appDataDir().
std::filesystem::path modelsDir();

// appDataDir() / "settings.txt" (the file itself is not created).
std::filesystem::path settingsPath();

// $XDG_CONFIG_HOME/autostart/velquarin.desktop (~/.config by default).
std::filesystem::path autostartEntryPath();

// True when the autostart entry exists, is not empty, and is neither hidden
// nor switched off (X-GNOME-Autostart-enabled=false) by the desktop.
bool isAutostartEnabled();

// The Exec= value that starts this executable: its path from /proc/self/exe,
// quoted by the Desktop Entry rules. Empty when the path cannot be had.
std::string autostartCommand();

// The Exec= value for the executable at `exePath`: the path as one quoted
// argument, with the escapes that the Desktop Entry rules require.
std::string desktopExecQuote(const std::string& exePath);

// On: writes the autostart entry (creating its folder). Off: removes it;
// success also when there was none.
bool setAutostart(bool on);

}  // namespace velquarin::core
