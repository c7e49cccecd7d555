// Start at login through an XDG autostart desktop entry.
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "core/private_files.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/xdg_paths.h"

namespace velquarin::core {

std::filesystem::path autostartEntryPath() {
  return xdgBaseDir("XDG_CONFIG_HOME", ".config") / "autostart" / "velquarin.desktop";
}

bool isAutostartEnabled() {
  const auto entry = readDesktopFile(autostartEntryPath(), "start at login shows as off");
  if (!entry) {
    return false;
  }
  std::istringstream in(*entry);
  std::string line;
  bool any = false;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    any = true;
    const std::string text = trimWhitespace(line);
    if (text.starts_with('[')) {
      inMainGroup = text == "[Desktop Entry]";
      continue;
    }
    const auto equals = text.find('=');
    if (!inMainGroup || equals == std::string::npos) {
      continue;
    }
    const std::string key = trimWhitespace(std::string_view(text).substr(0, equals));
    const std::string value = trimWhitespace(std::string_view(text).substr(equals + 1));
    // A desktop that switched the entry off marks it rather than deleting it.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return false;
    }
  }
  return any;
}

std::string desktopExecQuote(const std::string& exePath) {
  // Quoting rule of the Exec key: inside double quotes, escape " ` $ and \ with a backslash.
  std::string quoted = "\"";
  for (const char c : exePath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  // Then the value as a desktop-file string: a literal % is %%, and the string
  // escapes (applied by readers before the quoting rule) for \ and control characters.
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '%': value += "%%"; break;
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c; break;
    }
  }
  return value;
}

std::string autostartCommand() {
  std::vector<char> buffer(4096);
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return {};
  }
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  // An executable replaced while it runs (an upgrade) reads as "path (deleted)";
  // the path is where the new one is, and the one the next login must start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    path.erase(path.size() - kDeleted.size());
  }
  return desktopExecQuote(path);
}

bool setAutostart(bool on) {
  const std::filesystem::path entry = autostartEntryPath();
  if (!on) {
    return ::unlink(entry.c_str()) == 0 || errno == ENOENT;
  }
  const std::string command = autostartCommand();
  if (command.empty() || !createPrivateDirectories(entry.parent_path())) {
    return false;
  }
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velquarin\n"
      "Comment=Speech-driven virtual keyboard\n"
      "Exec=" +
      command +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return replaceFileAtomically(entry, text);
}

}  // namespace velquarin::core
