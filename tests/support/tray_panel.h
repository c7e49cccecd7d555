// A notification-area host for tests of the real program: trayer docked at
// the top right of a test display. It is up once it owns the display's
// system-tray selection, and gone once it no longer does, so a test can
// start, stop and start it again as a panel comes and goes at a login.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/child_process.h"

namespace velquarin::test {

class TrayPanel {
 public:
  // Starts trayer on `display` (":N") and waits until it is the host.
  // Throws std::runtime_error when it does not become one.
  explicit TrayPanel(std::string display);
  ~TrayPanel();
  TrayPanel(const TrayPanel&) = delete;
  TrayPanel& operator=(const TrayPanel&) = delete;

  // Ends trayer and waits until the display has no host; start() brings a
  // new one up. Both are idempotent.
  void stop();
  void start();
  bool running() const { return process_ != nullptr; }

 private:
  std::string display_;
  std::unique_ptr<ChildProcess> process_;
};

// Whether `display` has a notification-area host.
bool trayHostOn(const std::string& display);

// Whether a tray icon of process `pid` is embedded in a host on `display`:
// its XEmbed window sits inside another window, not at the top level.
bool trayIconEmbedded(const std::string& display, pid_t pid);

}  // namespace velquarin::test
