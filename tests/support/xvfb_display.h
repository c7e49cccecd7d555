// A private X server (Xvfb) for one test: it picks a free display number
// itself, listens on its Unix socket only, and is stopped with this object.
// Several tests may each run their own at the same time.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace velquarin::test {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of `screen` ("WIDTHxHEIGHTxDEPTH") and waits
  // until it accepts connections. Throws std::runtime_error when it cannot be
  // started.
  explicit XvfbDisplay(const std::string& screen = "640x480x24");
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", as DISPLAY holds it.
  const std::string& name() const { return name_; }

  // Binds a keysym of no use to typing on every keycode the keyboard mapping
  // leaves empty, so that a character not on the keyboard has no keycode to
  // go on.
  void occupyEmptyKeycodes() const;

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

}  // namespace velquarin::test
