#include "injection/x11_error_trap.h"

#include <mutex>
#include <unordered_map>

namespace velquarin::injection {
namespace {

std::mutex trapMutex;
std::unordered_map<Display*, int>& trappedErrors() {
  static std::unordered_map<Display*, int> errors;
  return errors;
}
XErrorHandler previousHandler = nullptr;

int onX11Error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(trapMutex);
    auto& errors = trappedErrors();
    if (const auto found = errors.find(display); found != errors.end()) {
      ++found->second;
      return 0;
    }
  }
  return previousHandler != nullptr ? previousHandler(display, event) : 0;
}

}  // namespace

void trapX11Errors(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] { previousHandler = XSetErrorHandler(onX11Error); });
  std::lock_guard lock(trapMutex);
  trappedErrors()[display] = 0;
}

void untrapX11Errors(Display* display) {
  std::lock_guard lock(trapMutex);
  trappedErrors().erase(display);
}

bool x11RequestsFailed(Display* display) {
  XSync(display, False);
  std::lock_guard lock(trapMutex);
  auto& errors = trappedErrors();
  const auto found = errors.find(display);
  if (found == errors.end()) return false;
  const bool failed = found->second > 0;
  found->second = 0;
  return failed;
}

}  // namespace velquarin::injection
