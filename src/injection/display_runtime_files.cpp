#include "injection/display_runtime_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/user_folders.h"

namespace velquarin::injection {
namespace {

std::string safeForFileName(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

std::filesystem::path ensurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!std::filesystem::is_directory(folder)) {
    throw std::runtime_error("cannot create the folder " + folder.string());
  }
  chmod(folder.c_str(), 0700);
  return folder;
}

}  // namespace

std::string displayFileKey(const std::string& displayName) {
  std::string name = displayName;
  if (name.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    name = fromEnvironment != nullptr ? fromEnvironment : "";
  }
  if (const auto colon = name.rfind(':'); colon != std::string::npos) {
    if (const auto dot = name.find('.', colon); dot != std::string::npos) name.erase(dot);
    if (colon == 0) name.erase(0, 1);
    // "unix:0" is the same server as ":0".
    else if (name.compare(0, colon, "unix") == 0)
      name.erase(0, colon + 1);
  }
  return name.empty() ? std::string("none") : safeForFileName(name);
}

std::filesystem::path displayRuntimePath(std::string_view kind, const std::string& displayName) {
  std::string key = displayFileKey(displayName);
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    folder = std::filesystem::path(runtime) / "velquarin";
  } else {
    folder = core::appDataDir() / "run";
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) key = safeForFileName(host) + "-" + key;
  }
  return ensurePrivateFolder(folder) / (std::string(kind) + "-" + key);
}

}  // namespace velquarin::injection
