// Helpers behind user_folders.h, shared by the folder and autostart files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velquarin::core {

// $HOME when it is absolute, else the password database's home folder.
// Throws std::runtime_error when neither gives one.
std::filesystem::path homeDir();

// The value of an XDG base-directory variable when it is absolute, else
// homeDir() / defaultUnderHome.
std::filesystem::path xdgBaseDir(const char* variable, const char* defaultUnderHome);

// The text of a small file of the desktop (the autostart entry,
// user-dirs.dirs); nullopt when there is none, or when it is refused: not a
// regular file (a named pipe, a device) or far larger than such a file. A
// refusal is logged with its reason and `consequence`, once per reason, since
// some of these files are read again at every menu.
std::optional<std::string> readDesktopFile(const std::filesystem::path& file, std::string_view consequence);

// The folder that a user-dirs.dirs file gives for `key` (the last line wins);
// empty when the file is missing or holds no usable line for it.
std::filesystem::path userDirFromFile(const std::filesystem::path& userDirsFile, std::string_view key,
                                      const std::filesystem::path& home);

}  // namespace velquarin::core
