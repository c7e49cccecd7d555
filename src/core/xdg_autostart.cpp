// Start at login through an XDG autostart desktop entry.
#include <unistd.h>

#include <cerrno>
#include <fstream>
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
  std::ifstream in(autostartEntryPath(), std::ios::binary);
  if (!in) {
    return false;
  }
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    any = true;
    // A desktop that switched the entry off marks it hidden rather than deleting it.
    if (trimWhitespace(line) == "Hidden=true") {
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
  return desktopExecQuote(std::string(buffer.data(), static_cast<std::size_t>(length)));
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
      "Exec=" + command + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return replaceFileAtomically(entry, text);
}

}  // namespace velquarin::core
