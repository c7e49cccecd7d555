// Files that belong to one X display for the length of the user's session:
// the lock that keeps one program per display, and the record of the keycodes
// the injector has rebound. They live in $XDG_RUNTIME_DIR/velquarin, which the
// system empties when the user's last session ends, so nothing outlives the
// X server it describes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velquarin::injection {

// The display's part of a file name: "host:N.S" becomes "host_N" (the screen
// does not matter, every screen shares one keyboard); characters that have
// no place in a file name become '_'. `displayName` empty means $DISPLAY.
std::string displayFileKey(const std::string& displayName);

// $XDG_RUNTIME_DIR/velquarin/<kind>-<display key>, the folder created 0700.
// Without $XDG_RUNTIME_DIR (an absolute path) the folder is "run" in the
// application-data folder and the host name joins the key, since a home may
// be shared between machines. Throws std::runtime_error when neither exists.
std::filesystem::path displayRuntimePath(std::string_view kind, const std::string& displayName);

}  // namespace velquarin::injection
