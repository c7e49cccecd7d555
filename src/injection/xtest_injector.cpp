// Typing through the XTEST extension.
//
// Keysyms are not pressed directly: each character is bound for a moment to a
// keycode the keyboard mapping leaves empty (XChangeKeyboardMapping), that
// keycode is pressed and released with XTestFakeKeyEvent, and the empty
// mapping is put back afterwards. This types any character whatever the
// user's layout. When a text has more distinct characters than there are
// empty keycodes it goes out in chunks, rebinding between them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "injection/injector.h"
#include "injection/key_plan.h"
#include "injection/x11_error_trap.h"

namespace velquarin::injection {
namespace {

constexpr std::string_view logChannel = "xtestInjector";

bool isWaylandSession() {
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  return (sessionType != nullptr && std::string_view(sessionType) == "wayland") ||
         (waylandDisplay != nullptr && *waylandDisplay != '\0');
}

// The keyboard mapping as the core protocol shows it, read once per text.
struct KeyboardMapping {
  int minKeycode = 0;
  int maxKeycode = 0;
  int perKeycode = 0;
  std::vector<KeySym> table;  // perKeycode entries per keycode

  const KeySym* keysymsOf(int keycode) const {
    return &table[static_cast<std::size_t>((keycode - minKeycode) * perKeycode)];
  }
  bool isEmpty(int keycode) const {
    const KeySym* keysyms = keysymsOf(keycode);
    for (int i = 0; i < perKeycode; ++i) {
      if (keysyms[i] != NoSymbol) return false;
    }
    return true;
  }
};

bool readKeyboardMapping(Display* display, KeyboardMapping& mapping) {
  XDisplayKeycodes(display, &mapping.minKeycode, &mapping.maxKeycode);
  const int count = mapping.maxKeycode - mapping.minKeycode + 1;
  if (count <= 0) return false;
  KeySym* table = XGetKeyboardMapping(display, static_cast<KeyCode>(mapping.minKeycode), count,
                                      &mapping.perKeycode);
  if (table == nullptr || mapping.perKeycode <= 0) {
    if (table != nullptr) XFree(table);
    return false;
  }
  mapping.table.assign(table, table + static_cast<std::size_t>(count * mapping.perKeycode));
  XFree(table);
  return true;
}

class XTestInjector final : public IInjector {
 public:
  explicit XTestInjector(XTestInjectorOptions options) : options_(std::move(options)) { openDisplay(); }

  ~XTestInjector() override {
    if (display_ != nullptr) {
      untrapX11Errors(display_);
      XCloseDisplay(display_);
    }
  }

  void typeText(std::string_view text) override {
    if (text.empty()) return;
    const std::vector<KeySymbol> keySymbols = keySymbolsFor(text);
    if (keySymbols.empty()) {
      core::logWarn(logChannel, "UTF-8 → keysym conversion produced no output");
      return;
    }
    sendKeys(keySymbols, "typeText");
  }

  void deleteBefore(std::size_t count) override {
    if (count == 0) return;
    sendKeys(std::vector<KeySymbol>(count, kBackSpaceKeySymbol), "deleteBefore");
  }

 private:
  bool openDisplay() {
    if (display_ != nullptr) return true;
    const char* name = options_.displayName.empty() ? nullptr : options_.displayName.c_str();
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
      if (!warned_) {
        warned_ = true;
        if (isWaylandSession()) {
          core::logWarn(logChannel, "wayland session without an X display — keystrokes cannot be typed");
        } else {
          core::logWarn(logChannel, "XOpenDisplay failed — keystrokes cannot be typed",
                        core::logField("display", std::string(XDisplayName(name))));
        }
      }
      return false;
    }
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
      XCloseDisplay(display);
      if (!warned_) {
        warned_ = true;
        core::logWarn(logChannel, "XTEST extension missing — keystrokes cannot be typed",
                      core::logField("display", std::string(XDisplayName(name))));
      }
      return false;
    }
    if (!warned_ && isWaylandSession()) {
      warned_ = true;
      core::logWarn(logChannel, "wayland session — keystrokes reach X11 (XWayland) windows only");
    }
    trapX11Errors(display);
    display_ = display;
    return true;
  }

  // Binds each run of consecutive keycodes with one request.
  void bind(const std::vector<std::pair<int, KeySymbol>>& bindings) {
    for (std::size_t start = 0; start < bindings.size();) {
      std::size_t end = start + 1;
      while (end < bindings.size() && bindings[end].first == bindings[end - 1].first + 1) ++end;
      std::vector<KeySym> keysyms;
      for (std::size_t i = start; i < end; ++i) {
        // The same keysym on both levels, so a held Shift types it unchanged.
        keysyms.push_back(bindings[i].second);
        keysyms.push_back(bindings[i].second);
      }
      XChangeKeyboardMapping(display_, bindings[start].first, 2, keysyms.data(),
                             static_cast<int>(end - start));
      start = end;
    }
  }

  void restore(const KeyboardMapping& mapping, const std::set<int>& keycodes) {
    for (auto it = keycodes.begin(); it != keycodes.end();) {
      const int first = *it;
      int last = first;
      for (++it; it != keycodes.end() && *it == last + 1; ++it) last = *it;
      XChangeKeyboardMapping(display_, first, mapping.perKeycode, const_cast<KeySym*>(mapping.keysymsOf(first)),
                             last - first + 1);
    }
  }

  void sendKeys(const std::vector<KeySymbol>& keySymbols, std::string_view op) {
    if (!openDisplay()) return;
    const std::int64_t requested = 2 * static_cast<std::int64_t>(keySymbols.size());
    KeyboardMapping mapping;
    if (!readKeyboardMapping(display_, mapping)) {
      core::logWarn(logChannel, "XGetKeyboardMapping failed", core::logField("op", op));
      return;
    }
    std::vector<int> spare;
    std::map<KeySymbol, int> bound;
    for (int keycode = mapping.minKeycode; keycode <= mapping.maxKeycode; ++keycode) {
      if (mapping.isEmpty(keycode)) {
        spare.push_back(keycode);
        continue;
      }
      // Keys whose meaning no modifier changes are used where they are.
      const KeySym base = mapping.keysymsOf(keycode)[0];
      if ((base == kBackSpaceKeySymbol || base == kReturnKeySymbol || base == kTabKeySymbol) &&
          bound.find(static_cast<KeySymbol>(base)) == bound.end()) {
        bound.emplace(static_cast<KeySymbol>(base), keycode);
      }
    }
    const std::vector<KeyChunk> chunks = planKeyChunks(keySymbols, spare, bound);
    if (chunks.empty()) {
      core::logWarn(logChannel, "no spare keycode for XChangeKeyboardMapping — text not typed",
                    core::logField("op", op), core::logField("requested", requested));
      return;
    }
    std::int64_t sent = 0;
    std::set<int> rebound;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const KeyChunk& chunk = chunks[i];
      if (!chunk.bindings.empty() && !rebound.empty()) {
        std::this_thread::sleep_for(options_.mappingSettle);
      }
      bind(chunk.bindings);
      for (const auto& binding : chunk.bindings) rebound.insert(binding.first);
      std::int64_t chunkSent = 0;
      for (const int keycode : chunk.presses) {
        if (XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), True, CurrentTime)) ++chunkSent;
        if (XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), False, CurrentTime)) ++chunkSent;
      }
      // A refused binding or key makes the whole chunk suspect.
      if (!x11RequestsFailed(display_)) sent += chunkSent;
    }
    if (!rebound.empty()) {
      std::this_thread::sleep_for(options_.mappingSettle);
      restore(mapping, rebound);
      if (x11RequestsFailed(display_)) {
        core::logWarn(logChannel, "XChangeKeyboardMapping failed to restore the keyboard mapping",
                      core::logField("op", op));
      }
    }
    if (sent != requested) {
      core::logWarn(logChannel, "XTestFakeKeyEvent dropped events — the X server refused the keys",
                    core::logField("op", op), core::logField("sent", sent),
                    core::logField("requested", requested));
    }
  }

  XTestInjectorOptions options_;
  Display* display_ = nullptr;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<IInjector> makeXTestInjector(XTestInjectorOptions options) {
  return std::make_unique<XTestInjector>(std::move(options));
}

}  // namespace velquarin::injection
