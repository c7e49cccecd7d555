// The user's folders from the XDG base-directory and user-dirs conventions.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/private_files.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/xdg_paths.h"
#include "files/regular_file.h"

namespace velquarin::core {
namespace {

constexpr std::string_view kChannel = "userFolders";

// Whether this reason is new to the log (a refusal is told once per run).
bool firstTimeSeen(const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard lock(mutex);
  return seen.insert(reason).second;
}

}  // namespace

std::optional<std::string> readDesktopFile(const std::filesystem::path& file, std::string_view consequence) {
  std::string text, error;
  switch (files::readRegularFile(file, kMaxConfigFileBytes, text, error, files::EmptyFile::read)) {
    case files::FileRead::read: return text;
    case files::FileRead::missing: return std::nullopt;
    case files::FileRead::refused: break;
  }
  if (firstTimeSeen(error)) {
    logWarn(kChannel, "file not read", logField("msg", error), logField("then", consequence));
  }
  return std::nullopt;
}

std::filesystem::path homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  // The shared temporary folder is no place for one user's keys and settings.
  throw std::runtime_error("Velquarin cannot find your home folder; set HOME and start it again.");
}

std::filesystem::path xdgBaseDir(const char* variable, const char* defaultUnderHome) {
  // The base-directory rules ignore a relative value.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return value;
  }
  return homeDir() / defaultUnderHome;
}

std::filesystem::path userDirFromFile(const std::filesystem::path& userDirsFile, std::string_view key,
                                      const std::filesystem::path& home) {
  const auto text = readDesktopFile(userDirsFile, "Documents is taken to be ~/Documents");
  std::istringstream in(text.value_or(std::string()));
  std::string line;
  std::filesystem::path found;
  while (std::getline(in, line)) {
    const std::string trimmed = trimWhitespace(line);
    if (trimmed.empty() || trimmed[0] == '#') {
      continue;
    }
    const auto equals = trimmed.find('=');
    if (equals == std::string::npos || trimWhitespace(std::string_view(trimmed).substr(0, equals)) != key) {
      continue;
    }
    std::string_view value = std::string_view(trimmed).substr(equals + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
      continue;
    }
    value = value.substr(1, value.size() - 2);
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        ++i;
      }
      text += value[i];
    }
    if (text == "$HOME" || text.starts_with("$HOME/")) {
      found = home / std::filesystem::path(text.substr(5)).relative_path();
    } else if (text.starts_with('/')) {
      found = text;
    }
    // Any other form is not one the file may hold; the later line or the default wins.
  }
  return found;
}

std::filesystem::path appDataDir() {
  const std::filesystem::path folder = xdgBaseDir("XDG_DATA_HOME", ".local/share") / "Velquarin";
  createPrivateDirectories(folder);
  return folder;
}

std::filesystem::path documentsDir() {
  const std::filesystem::path home = homeDir();
  const std::filesystem::path fromFile =
      userDirFromFile(xdgBaseDir("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs", "XDG_DOCUMENTS_DIR", home);
  return fromFile.empty() ? home / "Documents" : fromFile;
}

std::filesystem::path modelsDir() {
  const std::filesystem::path folder = appDataDir() / "models";
  createPrivateDirectories(folder);
  return folder;
}

std::filesystem::path settingsPath() { return appDataDir() / "settings.txt"; }

}  // namespace velquarin::core
