/*
 * Decides how long start-up waits for a notification-area host and phrases what is shown when none
 * comes. waitForTrayHost looks and sleeps only through the injected clock, so a test clock can
 * drive it without real waiting. trayHostWait checks the environment override. The window text and
 * the log reason both use waitWords, so they describe the wait in the same words.
 */
#include "app/tray_host.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velquarin::app {

namespace {

// Ten minutes: the largest override trayHostWait accepts.
constexpr std::chrono::milliseconds kLongestWait{600000};

// Whole seconds are written as seconds, anything else as milliseconds. For example, 30000 gives
// "30 seconds", 1000 gives "1 second" and 1500 gives "1500 ms".
std::string waitWords(std::chrono::milliseconds waited) {
  const long long ms = waited.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  const long long seconds = ms / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

bool waitForTrayHost(const TrayHostWait& wait) {
  const auto deadline = wait.clock->now() + wait.limit;
  for (;;) {
    if (wait.hostPresent()) return true;
    const auto now = wait.clock->now();
    if (now >= deadline) return false;
    // The sleep is cut at the deadline, so the last look happens at the limit itself rather than
    // one poll later.
    wait.clock->sleepFor(std::min(wait.poll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

std::chrono::milliseconds trayHostWait(const char* fromEnvironment) {
  if (fromEnvironment == nullptr || *fromEnvironment == '\0') return kTrayHostWait;
  long long ms = 0;
  const char* end = fromEnvironment + std::strlen(fromEnvironment);
  const auto [stop, error] = std::from_chars(fromEnvironment, end, ms);
  // Falls back to the default for anything but a plain decimal from 0 to 600000: a sign, spaces,
  // trailing text or overflow. "0" is accepted and means a single look.
  if (error != std::errc() || stop != end || ms < 0 || ms > kLongestWait.count()) return kTrayHostWait;
  return std::chrono::milliseconds(ms);
}

std::string trayHostHelp() {
  return "  \u2022 Most desktop panels have one (Xfce, MATE, Cinnamon, KDE Plasma, LXQt); it may have to be\n"
         "    added to the panel as \"Notification Area\" or \"System Tray\"\n"
         "  \u2022 On GNOME, turn on the extension \"AppIndicator and KStatusNotifierItem Support\"\n"
         "    (Debian package gnome-shell-extension-appindicator), then log out and back in\n"
         "  \u2022 Or start a stand-alone tray such as stalonetray or trayer (Debian packages of the same names)\n";
}

std::string trayMissingCaption() { return "Velquarin needs a notification area"; }

std::string trayMissingText(std::chrono::milliseconds waited) {
  return "Velquarin has no window: it runs as an icon in the notification area (the system tray), and "
         "no notification area appeared on this desktop within " +
         waitWords(waited) +
         ".\n"
         "\n"
         "Without the icon you could not see that Velquarin listens, nor mute or quit it, so it has not "
         "opened the microphone and ends now.\n"
         "\n"
         "To get a notification area:\n"
         "\n" +
         trayHostHelp() +
         "\n"
         "Then start Velquarin again.";
}

std::string trayMissingReason(std::chrono::milliseconds waited) {
  return "no notification-area (system tray) host appeared within " + waitWords(waited) +
         "; on GNOME turn on the extension \"AppIndicator and KStatusNotifierItem Support\" (Debian package "
         "gnome-shell-extension-appindicator), or start a stand-alone tray such as stalonetray or trayer";
}

}  // namespace velquarin::app
