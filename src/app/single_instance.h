// One program per X display: two copies would both type every phrase, their
// keystrokes interleaved. The first copy holds an advisory lock on a file of
// the display (see injection/display_runtime_files.h) for as long as it
// runs; the kernel drops the lock when the process ends however it ends, so
// the file a killed copy left behind is simply taken over.
#pragma once

#include <memory>
#include <string>

namespace velquarin::app {

class SingleInstance {
 public:
  // Takes the display's lock. Throws std::runtime_error, with a message for
  // the user that names the process holding it, when another copy runs.
  // `displayName` empty means $DISPLAY.
  static std::unique_ptr<SingleInstance> acquire(const std::string& displayName = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  explicit SingleInstance(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velquarin::app
