#include "support/xvfb_display.h"

#include <X11/Xlib.h>

#include <stdexcept>

namespace velquarin::test {

XvfbDisplay::XvfbDisplay(const std::string& screen) {
  // -displayfd lets the server claim the first free number under its own lock
  // files, so parallel tests never race for one.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                               "-screen", "0", screen},
      std::map<std::string, std::string>{}, /*quiet=*/true);
  const auto number = server_->readLine(std::chrono::seconds(20));
  if (!number || number->empty()) {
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

}  // namespace velquarin::test
