// Tells whether the user pressed a key or a mouse button since a given
// moment, so that a correction that erases and retypes text never runs over
// what the user typed or clicked in the meantime. The program's own synthetic
// keystrokes are not counted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velquarin::injection {

class IUserInputMonitor {
 public:
  virtual ~IUserInputMonitor() = default;
  // Grows by one for every key or button press of the user that reached the
  // X server. Compare two readings to learn whether the user acted between
  // them.
  virtual std::uint64_t userPressCount() const = 0;
  // False when presses cannot be observed (no X display, no RECORD
  // extension); a caller must then treat every interval as touched.
  virtual bool isWatching() const = 0;
};

// Watches the X display through the RECORD extension on two connections of
// its own, with a thread that it owns and joins. Without a display or the
// extension it logs one WARN and is not watching. `displayName` empty means
// $DISPLAY.
std::unique_ptr<IUserInputMonitor> makeXRecordUserInputMonitor(const std::string& displayName = {});

}  // namespace velquarin::injection
