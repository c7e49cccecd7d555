// Starts a real X client on a display whose window takes the keyboard focus
// and reports what was typed into it: velquarin_test_window (plain Xlib,
// records each KeyPress) or velquarin_test_gtk_field (a GTK 3 text field).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace velquarin::test {

class TestWindow {
 public:
  enum class Kind { xlib, gtk };
  // Waits until the window is mapped and focused. Throws std::runtime_error
  // when the program does not come up.
  explicit TestWindow(const std::string& displayName, Kind kind = Kind::xlib);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  std::uint64_t windowId() const { return windowId_; }
  pid_t pid() const { return pid_; }
  // Base name of the program's executable, as /proc/PID/exe shows it.
  static std::string executableName();

  // The text received so far (BackSpace removes the last character), covering
  // every key the server had been sent before the call.
  std::string text();
  void clear();
  // Takes the keyboard focus again.
  void focus();

 private:
  std::string ask(const std::string& command);
  std::unique_ptr<ChildProcess> program_;
  std::uint64_t windowId_ = 0;
  pid_t pid_ = 0;
};

}  // namespace velquarin::test
