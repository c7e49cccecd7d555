/*
 * Starts a tray panel as a child process on a test display and checks its state through
 * short-lived X connections. trayHostOn tests whether the screen's system-tray selection has an
 * owner, and start() and stop() poll it until it appears or goes. trayIconEmbedded walks the
 * window tree from the root, six levels down, looking for an XEmbed window owned by the given pid
 * whose parent is not the root.
 */
#include "support/tray_panel.h"

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velquarin::test {
namespace {

using namespace std::chrono_literals;

// Checks done before the deadline on each pass, every 20 ms, so a condition that is already true
// returns true even with a zero limit.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The 32-bit values of `property` on `window`, or nothing when it is unset.
std::optional<std::vector<long>> property32(Display* display, Window window, const char* property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<long>> values;
  // Reads at most 16 32-bit units from offset 0 without deleting the property; a type of None
  // means the property is unset, and that returns nullopt.
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 16, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      type != None) {
    values.emplace();
    // Xlib returns format-32 data as an array of long, one per item, even where long is 64 bits. A
    // set property of another format yields an empty vector, which still counts as present.
    if (format == 32) values->assign(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + count);
  }
  if (data) XFree(data);
  return values;
}

// Whether a window below `window` (depth levels at most) is an XEmbed client
// of `pid` whose parent is not the root window.
bool embeddedBelow(Display* display, Window window, Window parent, pid_t pid, int depth) {
  const Window root = DefaultRootWindow(display);
  // The first call passes None as the parent, so the root and every top-level window are never
  // counted as embedded.
  const bool insideAnother = parent != root && parent != None;
  if (insideAnother && property32(display, window, "_XEMBED_INFO")) {
    const auto owner = property32(display, window, "_NET_WM_PID");
    // The pid must be the only value: {1234} matches pid 1234, while an empty or two-value
    // property does not.
    if (owner && owner->size() == 1 && owner->front() == pid) return true;
  }
  if (depth == 0) return false;
  Window rootReturn = None;
  Window parentReturn = None;
  Window* children = nullptr;
  unsigned int count = 0;
  // A window that vanished fails the query and counts as having no embedded client rather than
  // ending the walk.
  if (!XQueryTree(display, window, &rootReturn, &parentReturn, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i)
    found = embeddedBelow(display, children[i], window, pid, depth - 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

bool trayHostOn(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
  XCloseDisplay(display);
  return owned;
}

bool trayIconEmbedded(const std::string& displayName, pid_t pid) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return false;
  // A window may go while the tree is walked; the default handler would end
  // the test process for the error that brings.
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const bool found = embeddedBelow(display, DefaultRootWindow(display), None, pid, 6);
  // Makes errors from the walk arrive while the silencing handler is still installed, before the
  // previous handler is restored.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return found;
}

TrayPanel::TrayPanel(std::string display) : display_(std::move(display)) { start(); }

TrayPanel::~TrayPanel() { stop(); }

void TrayPanel::start() {
  if (process_) return;
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                                              "--widthtype", "request", "--height", "24"},
                                     std::map<std::string, std::string>{{"DISPLAY", display_}}, /*quiet=*/true);
  // On timeout process_ is reset before throwing, so running() is false and a later start() tries
  // again.
  if (!waitFor([&] { return trayHostOn(display_); }, 20s)) {
    process_.reset();
    throw std::runtime_error("trayer did not become the notification-area host on " + display_ +
                             " (is the trayer package installed?)");
  }
}

void TrayPanel::stop() {
  if (!process_) return;
  process_->terminate();
  process_.reset();
  // Waits for the old owner to let go so that a following start() cannot see the old host and
  // return at once; a timeout is not reported.
  waitFor([&] { return !trayHostOn(display_); }, 10s);
}

}  // namespace velquarin::test
