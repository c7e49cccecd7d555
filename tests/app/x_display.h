// A private Xvfb display for the tests that need the toolkit, and the
// toolkit started on it once per test process.
#pragma once

#include <string>
#include <sys/types.h>

namespace velquarin::test {

class XvfbDisplay {
 public:
  XvfbDisplay();  // starts Xvfb on a free display number
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Starts Xvfb and the toolkit (with a plain wxApp unless one was set) the
// first time it is called; false when either failed. Both last until the
// process ends.
bool startToolkitOnPrivateDisplay();

}  // namespace velquarin::test
