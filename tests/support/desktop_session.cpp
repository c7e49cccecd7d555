/*
 * Brings up a private X desktop for window-placement tests: an Xvfb display, openbox started on
 * it, and an optional bottom dock whose struts make openbox shrink the work area. The constructor
 * checks each stage by polling X properties: openbox's _NET_SUPPORTING_WM_CHECK, then the panel in
 * _NET_CLIENT_LIST, then _NET_WORKAREA matching the screen less the panel. It throws when one does
 * not show within its time. windowOnScreen opens its own connection to read a window's client
 * rectangle and the frame around it.
 */
#include "support/desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velquarin::test {
namespace {

using namespace std::chrono_literals;

// The CARDINAL values of `property` on `window`, or none.
std::vector<long> cardinals(Display* display, Window window, const char* property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  // At most 64 values are asked for; with format 32, Xlib returns them as C long, so the buffer is
  // read as long even where long is 64 bits.
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32) {
    const auto* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

// Polls `done` every 10 ms; on each pass `done` is checked before the deadline, so a condition
// already true passes even with a zero limit.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool hasProperty(Display* display, Window window, const char* property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // One unit of any type is enough to learn whether the property exists: type comes back None when
  // it is absent.
  const bool found = XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False,
                                        AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                     type != None;
  if (data) XFree(data);
  return found;
}

bool managed(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  // Only the first 1024 entries of the window manager's client list are searched.
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 1024,
                         False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      type == XA_WINDOW && format == 32) {
    const auto* windows = reinterpret_cast<const Window*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || windows[i] == window;
  }
  if (data) XFree(data);
  return found;
}

// Maps `window` until the window manager manages it: one mapped in the first
// moments after openbox announces itself can go unnoticed.
bool mapManaged(Display* display, Window window) {
  // Up to 30 tries of one second each; unmapping between tries makes the next XMapWindow a fresh
  // map request.
  for (int attempt = 0; attempt < 30; ++attempt) {
    XMapWindow(display, window);
    XFlush(display);
    if (waitFor([&] { return managed(display, window); }, 1s)) return true;
    XUnmapWindow(display, window);
  }
  return false;
}

// A dock along the bottom edge that reserves its strip on every desktop, as
// panels do; with no height, a window that only proves the window manager
// manages windows, gone again at once.
bool dockPanel(Display* display, int width, int height, int panelHeight) {
  const Window root = DefaultRootWindow(display);
  const bool probe = panelHeight <= 0;
  const Window panel =
      XCreateSimpleWindow(display, root, 0, probe ? 0 : height - panelHeight, static_cast<unsigned>(probe ? 1 : width),
                          static_cast<unsigned>(probe ? 1 : panelHeight), 0, 0, 0x303030);
  if (!probe) {
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = 0;
    hints.y = height - panelHeight;
    hints.width = width;
    hints.height = panelHeight;
    XSetWMNormalHints(display, panel, &hints);
    const Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    // 0xFFFFFFFF is the EWMH value for all desktops.
    const long everyDesktop = 0xFFFFFFFF;
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&everyDesktop), 1);
    // _NET_WM_STRUT_PARTIAL holds the left, right, top and bottom widths, then a start and end
    // pair for each side; only bottom is set, spanning x 0 to width-1. Its first four entries also
    // serve as _NET_WM_STRUT.
    const long strut[12] = {0, 0, 0, panelHeight, 0, 0, 0, 0, 0, 0, 0, width - 1};
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 4);
  }
  const bool ok = mapManaged(display, panel);
  // Only the probe is destroyed; the real panel lives as long as this connection.
  if (probe) XDestroyWindow(display, panel);
  XFlush(display);
  return ok;
}

}  // namespace

std::string describe(const ScreenRect& rect) {
  return std::to_string(rect.width) + "x" + std::to_string(rect.height) + " at (" + std::to_string(rect.x) + "," +
         std::to_string(rect.y) + ")";
}

DesktopSession::DesktopSession(int width, int height, int panelHeight)
    : display_(std::to_string(width) + "x" + std::to_string(height) + "x24"),
      width_(width),
      height_(height),
      panelHeight_(panelHeight) {
  connection_ = XOpenDisplay(display_.name().c_str());
  if (!connection_) throw std::runtime_error("cannot connect to " + display_.name());
  // openbox gets the session's DISPLAY on top of the test's environment, and its stderr goes to
  // /dev/null.
  windowManager_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                     std::map<std::string, std::string>{{"DISPLAY", display_.name()}}, /*quiet=*/true);
  const Window root = DefaultRootWindow(connection_);
  // openbox sets this root property once it runs as the window manager, so its presence marks
  // openbox as up.
  if (!waitFor([&] { return hasProperty(connection_, root, "_NET_SUPPORTING_WM_CHECK"); }, 30s)) {
    throw std::runtime_error("openbox did not start on " + display_.name() + " (is the openbox package installed?)");
  }
  if (!dockPanel(connection_, width_, height_, panelHeight_)) {
    throw std::runtime_error("openbox on " + display_.name() + " does not manage windows");
  }
  // With no panel this is the whole screen; with 1366x768 and a 40 px panel it is 1366x728 at
  // (0,0).
  const ScreenRect expected{0, 0, width_, height_ - panelHeight_};
  if (!waitFor([&] { return workArea() == expected; }, 30s)) {
    throw std::runtime_error("the work area stayed " + describe(workArea()) + ", not " + describe(expected));
  }
}

DesktopSession::~DesktopSession() {
  // openbox is stopped before the connection closes; closing the connection also removes the panel
  // window.
  if (windowManager_) windowManager_->terminate();
  if (connection_) XCloseDisplay(connection_);
}

ScreenRect DesktopSession::workArea() const {
  const std::vector<long> area = cardinals(connection_, DefaultRootWindow(connection_), "_NET_WORKAREA");
  // Fewer than four values, before a work area is published, give an empty rectangle, which the
  // constructor's wait keeps polling past.
  if (area.size() < 4) return {};
  return {static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]), static_cast<int>(area[3])};
}

std::optional<WindowOnScreen> windowOnScreen(const std::string& displayName, unsigned long window) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return std::nullopt;
  std::optional<WindowOnScreen> place;
  Window root = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  Window child = None;
  // A window that is gone makes the server answer with an error, which the
  // default handler would end the test process for.
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // XGetGeometry's x and y are relative to the parent, often the frame, so they are overwritten by
  // translating the window's (0,0) into root coordinates.
  if (XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) &&
      XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
    const std::vector<long> extents = cardinals(display, window, "_NET_FRAME_EXTENTS");
    // Without exactly four extents the frame equals the client. E.g. a client at (100,80),
    // 800x600, with extents 1, 1, 25, 1 gives a frame at (99,55), 802x626.
    const long left = extents.size() == 4 ? extents[0] : 0;
    const long right = extents.size() == 4 ? extents[1] : 0;
    const long top = extents.size() == 4 ? extents[2] : 0;
    const long bottom = extents.size() == 4 ? extents[3] : 0;
    place = WindowOnScreen{{x, y, static_cast<int>(width), static_cast<int>(height)},
                           {x - static_cast<int>(left), y - static_cast<int>(top),
                            static_cast<int>(width + left + right), static_cast<int>(height + top + bottom)}};
  }
  // XSync makes any error from the calls above arrive while the silent handler is still in place.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return place;
}

}  // namespace velquarin::test
