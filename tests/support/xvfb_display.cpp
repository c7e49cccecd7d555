/*
 * Runs an Xvfb server as a child process. The constructor reads the display number the server
 * reports and confirms with one connection that it accepts clients. occupyEmptyKeycodes opens its
 * own connection and binds F35 to every keycode that has no keysym.
 */
#include "support/xvfb_display.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <stdexcept>

namespace velquarin::test {

XvfbDisplay::XvfbDisplay(const std::string& screen) {
  // -displayfd lets the server claim the first free number under its own lock
  // files, so parallel tests never race for one.
  server_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten",
                                                                    "tcp", "-noreset", "-screen", "0", screen},
                                           std::map<std::string, std::string>{}, /*quiet=*/true);
  // With -displayfd 1 the server writes its number to standard output once it is ready, so "99"
  // gives the name ":99"; the wait lasts up to 20 s.
  const auto number = server_->readLine(std::chrono::seconds(20));
  if (!number || number->empty()) {
    // A constructor that throws never reaches the destructor, so the server is stopped here by
    // hand.
    server_->terminate();
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  name_ = ":" + *number;
  Display* probe = XOpenDisplay(name_.c_str());
  if (probe == nullptr) {
    server_->terminate();
    throw std::runtime_error("Xvfb started on " + name_ + " but refuses connections");
  }
  XCloseDisplay(probe);
}

XvfbDisplay::~XvfbDisplay() { server_->terminate(); }

void XvfbDisplay::occupyEmptyKeycodes() const {
  Display* display = XOpenDisplay(name_.c_str());
  if (display == nullptr) throw std::runtime_error("cannot connect to " + name_);
  int first = 0;
  int last = 0;
  XDisplayKeycodes(display, &first, &last);
  for (int keycode = first; keycode <= last; ++keycode) {
    int levels = 0;
    KeySym* row = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &levels);
    // A keycode with no mapping row, or with only NoSymbol in its row, counts as empty.
    const bool empty = row == nullptr || std::all_of(row, row + levels, [](KeySym k) { return k == NoSymbol; });
    if (row != nullptr) XFree(row);
    if (!empty) continue;
    KeySym filler = XK_F35;
    XChangeKeyboardMapping(display, keycode, 1, &filler, 1);
  }
  // Waits until the server has applied every mapping change before the connection closes.
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace velquarin::test
