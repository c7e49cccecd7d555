// A private desktop for tests of where windows land and how big they are:
// Xvfb with one screen of a laptop's size, the openbox window manager, and
// optionally a panel docked along the bottom edge that claims its strip of
// the screen the way desktop panels do, so that the work area the window
// manager publishes is the screen less the panel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/xvfb_display.h"

struct _XDisplay;

namespace velquarin::test {

// A rectangle in screen pixels; right and bottom are one past the last pixel.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool contains(const ScreenRect& other) const {
    return other.x >= x && other.y >= y && other.right() <= right() && other.bottom() <= bottom();
  }
  bool intersects(const ScreenRect& other) const {
    return other.x < right() && x < other.right() && other.y < bottom() && y < other.bottom();
  }
  bool operator==(const ScreenRect&) const = default;
};

std::string describe(const ScreenRect& rect);

class DesktopSession {
 public:
  // Starts Xvfb with a `width` x `height` screen and openbox on it, then
  // docks a panel of `panelHeight` pixels (none when 0) along the bottom, and
  // waits until the window manager's work area leaves the panel out. Throws
  // std::runtime_error when a piece does not come up.
  DesktopSession(int width, int height, int panelHeight);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // ":N", as DISPLAY holds it.
  const std::string& name() const { return display_.name(); }
  ScreenRect screen() const { return {0, 0, width_, height_}; }
  ScreenRect panel() const { return {0, height_ - panelHeight_, width_, panelHeight_}; }
  // The work area as the window manager publishes it (_NET_WORKAREA).
  ScreenRect workArea() const;

 private:
  XvfbDisplay display_;
  int width_;
  int height_;
  int panelHeight_;
  std::unique_ptr<ChildProcess> windowManager_;
  _XDisplay* connection_ = nullptr;  // also keeps the panel on the screen
};

// Where a top-level window is on the screen: its client area, and the
// window manager's frame around it (its _NET_FRAME_EXTENTS).
struct WindowOnScreen {
  ScreenRect client;
  ScreenRect frame;
};

// Where the top-level client window `window` of `display` is, as the X
// server has it, or nothing when the window is gone.
std::optional<WindowOnScreen> windowOnScreen(const std::string& display, unsigned long window);

}  // namespace velquarin::test
