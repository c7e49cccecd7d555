// The notification-area host the icon lives in. The icon is the only sign
// that the program listens, and its menu the only way to mute or quit it, so
// the program waits a bounded time for a host at start-up (a panel may come
// up a few seconds after it at login) and ends, saying why in a window of
// its own, when none comes; and audio runs only while a host shows the icon.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/clock.h"

namespace velquarin::app {

// Long enough for a panel that starts after the program at login, short
// enough that the user is told within a minute.
inline constexpr std::chrono::milliseconds kTrayHostWait{30000};
inline constexpr std::chrono::milliseconds kTrayHostPoll{250};
// How often a running program looks whether the host is still there.
inline constexpr std::chrono::milliseconds kTrayHostWatch{1000};

struct TrayHostWait {
  std::function<bool()> hostPresent;
  core::Clock* clock = &core::steadyClock();
  std::chrono::milliseconds limit = kTrayHostWait;
  std::chrono::milliseconds poll = kTrayHostPoll;
};

// Asks `hostPresent` at once and then every `poll` until it holds or `limit`
// has passed (a last look at the limit itself); true when a host came.
bool waitForTrayHost(const TrayHostWait& wait);

// The wait the program uses: `fromEnvironment` (VELQUARIN_TRAY_WAIT_MS, a
// number of milliseconds up to ten minutes, which tests set) or else the
// default.
std::chrono::milliseconds trayHostWait(const char* fromEnvironment);

// How a desktop gets a notification-area host, as a list for the user.
std::string trayHostHelp();

// The window that ends a start-up without a host, and the reason the log
// and standard error give.
std::string trayMissingCaption();
std::string trayMissingText(std::chrono::milliseconds waited);
std::string trayMissingReason(std::chrono::milliseconds waited);

}  // namespace velquarin::app
