// The one way text leaves the program: synthetic keystrokes into the window
// that has the keyboard focus.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velquarin::injection {

class IInjector {
 public:
  virtual ~IInjector() = default;
  // Types UTF-8 text and returns how many of its characters (code points),
  // from its start, reached the window: all of them when it went out whole,
  // fewer when typing failed part way, 0 when nothing went out. Never more
  // than went out, so that what a caller erases later is its own text. A
  // character that no key types (a control character) counts once the keys
  // before it went out. An empty text does nothing and returns 0.
  virtual std::size_t typeText(std::string_view text) = 0;
  // Presses BackSpace `count` times and returns how many presses went out.
  // One BackSpace removes one character, so the count is in characters
  // typed (typedKeyCount of what was typed), never in UTF-16 units.
  virtual std::size_t deleteBefore(std::size_t count) = 0;
};

struct XTestInjectorOptions {
  // The X display to type into; empty means $DISPLAY.
  std::string displayName;
  // How long other clients get to read the keys sent under one temporary
  // keyboard mapping before it is changed again. Clients look the keysym up
  // when they handle the event, so a mapping changed too soon turns the keys
  // into other characters.
  std::chrono::milliseconds mappingSettle{100};
  // How long typing must have been idle before the temporary bindings are
  // put back. Texts that follow sooner reuse them without a mapping change.
  std::chrono::milliseconds restoreDelay{1500};
};

// Types through the XTEST extension on a connection of its own. Without a
// reachable X display (a Wayland session with no XWayland, say) it logs one
// WARN and types nothing. Calls must be serialised by the caller. Keycodes
// that an earlier run left bound on the display are put back when it first
// connects.
std::unique_ptr<IInjector> makeXTestInjector(XTestInjectorOptions options = {});

// For a process that must end at once (a signal during its shutdown): waits
// up to `wait` for a text being typed to end, then puts back every keycode
// the injectors have left bound on the display. No text is typed afterwards
// in this process. Never throws; call it from a thread that is not typing.
void restoreKeyboardMappingForExit(const std::string& displayName = {},
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

}  // namespace velquarin::injection
