// A small X client for tests: one window that takes the keyboard focus and
// records the characters its KeyPress events carry, so a test can check
// exactly what reached a real window.
//
// Protocol on stdin/stdout, one line each:
//   at start      -> "ready <window id> <pid>"
//   "text"        -> "text <hex of the UTF-8 text received so far>"
//   "clear"       -> "ok"    (forgets the text)
//   "focus"       -> "ok"    (takes the focus again)
//   end of stdin  -> exits
// Every answer is given only after a round trip to the server and the events
// queued before it were handled, so it covers every key sent before the
// command was written.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<char32_t> received;

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void handleKeyPress(XKeyEvent& event) {
  KeySym keysym = NoSymbol;
  char bytes[32];
  XLookupString(&event, bytes, sizeof bytes, &keysym, nullptr);
  if (keysym == XK_BackSpace) {
    if (!received.empty()) received.pop_back();
  } else if (keysym == XK_Return || keysym == XK_KP_Enter) {
    received.push_back(U'\n');
  } else if (keysym == XK_Tab) {
    received.push_back(U'\t');
  } else if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    received.push_back(static_cast<char32_t>(keysym));
  } else if ((keysym & 0xFF000000UL) == 0x01000000UL) {
    received.push_back(static_cast<char32_t>(keysym & 0x00FFFFFFUL));
  }
}

void handlePendingEvents(Display* display) {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == KeyPress) {
      handleKeyPress(event.xkey);
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    }
  }
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("velquarin_test_window: cannot open the display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, 300, 100, 1,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, "velquarin test window");
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XMapRaised(display, window);
  for (XEvent event;;) {
    XNextEvent(display, &event);
    if (event.type == MapNotify && event.xmap.window == window) break;
  }
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  // Load the keymap now, as a client that has been running a while has: Xlib
  // reads it at the first lookup, and a mapping change that lands while it
  // does so would be missed.
  XKeysymToKeycode(display, XK_space);
  XSync(display, False);
  reply("ready " + std::to_string(window) + " " + std::to_string(pid));

  std::string command;
  while (true) {
    handlePendingEvents(display);
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents == 0) continue;
    char chunk[256];
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got <= 0) break;
    command.append(chunk, static_cast<std::size_t>(got));
    for (auto newline = command.find('\n'); newline != std::string::npos; newline = command.find('\n')) {
      const std::string line = command.substr(0, newline);
      command.erase(0, newline + 1);
      XSync(display, False);
      handlePendingEvents(display);
      if (line == "text") {
        std::string text;
        for (char32_t cp : received) appendUtf8(text, cp);
        reply("text " + hex(text));
      } else if (line == "clear") {
        received.clear();
        reply("ok");
      } else if (line == "focus") {
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        reply("ok");
      } else {
        reply("unknown");
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}
