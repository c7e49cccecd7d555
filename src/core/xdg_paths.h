// Helpers behind user_folders.h, shared by the folder and autostart files.
#pragma once

#include <filesystem>
#include <string_view>

namespace velquarin::core {

// $HOME when it is absolute, else the password database's home folder.
// Throws std::runtime_error when neither gives one.
std::filesystem::path homeDir();

// The value of an XDG base-directory variable when it is absolute, else
// homeDir() / defaultUnderHome.
std::filesystem::path xdgBaseDir(const char* variable, const char* defaultUnderHome);

// The folder that a user-dirs.dirs file gives for `key` (the last line wins);
// empty when the file is missing or holds no usable line for it.
std::filesystem::path userDirFromFile(const std::filesystem::path& userDirsFile, std::string_view key,
                                      const std::filesystem::path& home);

}  // namespace velquarin::core
