// Typing through the XTEST extension.
//
// Keys are pressed where the keyboard mapping already has their character on
// the first level; every other character is bound for a moment to a keycode
// the mapping leaves empty (XChangeKeyboardMapping) and that keycode is
// pressed and released with XTestFakeKeyEvent. This types any character
// whatever the user's layout. The bindings stay while texts follow one
// another and the empty mapping is put back once typing has been idle for a
// moment (and when the injector goes). When a text has more such characters
// than there are free keycodes it goes out in chunks, rebinding between them.
//
// While a text is typed the locked and latched modifiers (Caps Lock, Num
// Lock), the locked group and the held modifier keys are cleared, so that the
// text arrives exactly as given; they are put back afterwards.
//
// The keycodes about to be rebound are recorded in a journal file of the
// display first. A run that dies mid-sentence leaves the journal behind and
// the next injector on the display restores the mapping from it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "injection/display_runtime_files.h"
#include "injection/injector.h"
#include "injection/key_plan.h"
#include "injection/keymap_journal.h"
#include "injection/own_x_connections.h"
#include "injection/x11_error_trap.h"

namespace velquarin::injection {
namespace {

constexpr std::string_view logChannel = "xtestInjector";

// Held by whatever types, process-wide, so that the exit path can wait for a
// text in flight before it puts the mapping back, and keep another from
// starting after.
std::timed_mutex& typingMutex() {
  static std::timed_mutex mutex;
  return mutex;
}

bool isWaylandSession() {
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  return (sessionType != nullptr && std::string_view(sessionType) == "wayland") ||
         (waylandDisplay != nullptr && *waylandDisplay != '\0');
}

// The keyboard mapping as the core protocol shows it.
struct KeyboardMapping {
  int minKeycode = 0;
  int maxKeycode = 0;
  int perKeycode = 0;
  std::vector<KeySym> table;  // perKeycode entries per keycode

  bool holds(int keycode) const { return keycode >= minKeycode && keycode <= maxKeycode; }
  const KeySym* keysymsOf(int keycode) const {
    return &table[static_cast<std::size_t>((keycode - minKeycode) * perKeycode)];
  }
  std::vector<KeySymbol> rowOf(int keycode) const {
    const KeySym* keysyms = keysymsOf(keycode);
    return std::vector<KeySymbol>(keysyms, keysyms + perKeycode);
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
  KeySym* table = XGetKeyboardMapping(display, static_cast<KeyCode>(mapping.minKeycode), count, &mapping.perKeycode);
  if (table == nullptr || mapping.perKeycode <= 0) {
    if (table != nullptr) XFree(table);
    return false;
  }
  mapping.table.assign(table, table + static_cast<std::size_t>(count * mapping.perKeycode));
  XFree(table);
  return true;
}

void setRow(Display* display, int keycode, const std::vector<KeySymbol>& row) {
  std::vector<KeySym> keysyms(row.begin(), row.end());
  XChangeKeyboardMapping(display, keycode, static_cast<int>(keysyms.size()), keysyms.data(), 1);
}

// Puts back what a journal records, where the keycode still holds a
// temporary binding, and removes the journal. Returns the keycodes restored.
int restoreFromJournal(Display* display, const std::filesystem::path& journal) {
  if (journal.empty()) return 0;
  std::string refused;
  const std::vector<JournalEntry> entries = readKeymapJournal(journal, &refused);
  if (!refused.empty()) {
    core::logWarn(logChannel, "keymap journal not read — keys a crash left bound stay so",
                  core::logField("msg", refused));
  }
  int restored = 0;
  KeyboardMapping mapping;
  if (!entries.empty() && readKeyboardMapping(display, mapping)) {
    for (const JournalEntry& entry : entries) {
      if (!mapping.holds(entry.keycode)) continue;
      if (holdsTemporaryBinding(mapping.rowOf(entry.keycode), entry.original)) {
        setRow(display, entry.keycode, entry.original);
        ++restored;
      }
    }
    x11RequestsFailed(display);
  }
  removeKeymapJournal(journal);
  return restored;
}

std::filesystem::path journalPathFor(const std::string& displayName) {
  try {
    return displayRuntimePath("keymap", displayName);
  } catch (const std::exception& e) {
    core::logWarn(logChannel, "no folder for the keymap journal — a crash while typing would leave keys bound",
                  core::logField("msg", e.what()));
    return {};
  }
}

// What clearModifiers took away, to be put back.
struct ClearedModifiers {
  unsigned lockedMods = 0;
  unsigned latchedMods = 0;
  int lockedGroup = 0;
  std::vector<int> heldKeycodes;
};

ClearedModifiers clearModifiers(Display* display, bool haveXkb) {
  ClearedModifiers cleared;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  if (XModifierKeymap* modifiers = XGetModifierMapping(display); modifiers != nullptr) {
    std::set<int> held;
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
      const int keycode = modifiers->modifiermap[i];
      if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0) held.insert(keycode);
    }
    XFreeModifiermap(modifiers);
    cleared.heldKeycodes.assign(held.begin(), held.end());
  }
  for (const int keycode : cleared.heldKeycodes) {
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), False, CurrentTime);
  }
  XkbStateRec state{};
  if (haveXkb && XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
    cleared.lockedMods = state.locked_mods;
    cleared.latchedMods = state.latched_mods;
    cleared.lockedGroup = state.locked_group;
    if (cleared.latchedMods != 0) XkbLatchModifiers(display, XkbUseCoreKbd, cleared.latchedMods, 0);
    if (cleared.lockedMods != 0) XkbLockModifiers(display, XkbUseCoreKbd, cleared.lockedMods, 0);
    if (cleared.lockedGroup != 0) XkbLockGroup(display, XkbUseCoreKbd, 0);
  }
  return cleared;
}

void restoreModifiers(Display* display, const ClearedModifiers& cleared) {
  if (cleared.lockedGroup != 0) XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(cleared.lockedGroup));
  if (cleared.lockedMods != 0) XkbLockModifiers(display, XkbUseCoreKbd, cleared.lockedMods, cleared.lockedMods);
  if (cleared.latchedMods != 0) XkbLatchModifiers(display, XkbUseCoreKbd, cleared.latchedMods, cleared.latchedMods);
  if (cleared.heldKeycodes.empty()) return;
  // A key the user let go of meanwhile must not be pressed again and left
  // stuck; one the release did not reach (held on another input device) is
  // still down and needs nothing.
  char keys[32] = {};
  XQueryKeymap(display, keys);
  for (const int keycode : cleared.heldKeycodes) {
    if ((keys[keycode / 8] & (1 << (keycode % 8))) == 0) {
      XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), True, CurrentTime);
    }
  }
}

class XTestInjector final : public IInjector {
 public:
  explicit XTestInjector(XTestInjectorOptions options)
      : options_(std::move(options)), journal_(journalPathFor(options_.displayName)) {
    {
      std::lock_guard typing(typingMutex());
      openDisplay();
    }
    restorer_ = std::thread([this] { restoreWhenIdle(); });
  }

  ~XTestInjector() override {
    {
      std::lock_guard typing(typingMutex());
      stopping_ = true;
    }
    wake_.notify_all();
    restorer_.join();
    if (display_ != nullptr) {
      std::lock_guard typing(typingMutex());
      restoreHeld();
      removeSyntheticInputConnection(display_);
      untrapX11Errors(display_);
      XCloseDisplay(display_);
    }
  }

  std::size_t typeText(std::string_view text) override {
    if (text.empty()) return 0;
    const std::vector<KeySymbol> keySymbols = keySymbolsFor(text);
    if (keySymbols.empty()) {
      core::logWarn(logChannel, "UTF-8 → keysym conversion produced no output");
      return core::codePointCount(text);  // nothing in it that a key types
    }
    return charactersTypedBy(text, sendKeys(keySymbols, "typeText"));
  }

  std::size_t deleteBefore(std::size_t count) override {
    if (count == 0) return 0;
    return sendKeys(std::vector<KeySymbol>(count, kBackSpaceKeySymbol), "deleteBefore");
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Called with the typing mutex held.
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
    int xkbMajor = XkbMajorVersion;
    int xkbMinor = XkbMinorVersion;
    int opcode = 0;
    haveXkb_ = XkbQueryExtension(display, &opcode, &eventBase, &errorBase, &xkbMajor, &xkbMinor);
    trapX11Errors(display);
    addSyntheticInputConnection(display);
    display_ = display;
    if (const int restored = restoreFromJournal(display_, journal_); restored > 0) {
      core::logInfo(logChannel, "keyboard mapping restored — an earlier run left keys bound",
                    core::logField("keys", restored));
    }
    return true;
  }

  // Binds each run of consecutive keycodes with one request.
  void bind(const std::vector<std::pair<int, KeySymbol>>& bindings) {
    for (std::size_t start = 0; start < bindings.size();) {
      std::size_t end = start + 1;
      while (end < bindings.size() && bindings[end].first == bindings[end - 1].first + 1) ++end;
      std::vector<KeySym> keysyms;
      for (std::size_t i = start; i < end; ++i) {
        // The same keysym on both levels, so a Shift that could not be
        // cleared types it unchanged.
        keysyms.push_back(bindings[i].second);
        keysyms.push_back(bindings[i].second);
      }
      XChangeKeyboardMapping(display_, bindings[start].first, 2, keysyms.data(), static_cast<int>(end - start));
      start = end;
    }
  }

  // Puts back the rows of the held keycodes that still carry a binding of
  // ours, one request per run of consecutive keycodes.
  void restoreHeld() {
    if (held_.empty()) return;
    KeyboardMapping mapping;
    if (readKeyboardMapping(display_, mapping)) {
      std::vector<std::pair<int, const std::vector<KeySymbol>*>> rows;
      for (const auto& [keycode, original] : held_) {
        if (mapping.holds(keycode) && holdsTemporaryBinding(mapping.rowOf(keycode), original)) {
          rows.emplace_back(keycode, &original);
        }
      }
      for (std::size_t start = 0; start < rows.size();) {
        std::size_t end = start + 1;
        const std::size_t width = rows[start].second->size();
        while (end < rows.size() && rows[end].first == rows[end - 1].first + 1 && rows[end].second->size() == width) {
          ++end;
        }
        std::vector<KeySym> keysyms;
        for (std::size_t i = start; i < end; ++i)
          keysyms.insert(keysyms.end(), rows[i].second->begin(), rows[i].second->end());
        XChangeKeyboardMapping(display_, rows[start].first, static_cast<int>(width), keysyms.data(),
                               static_cast<int>(end - start));
        start = end;
      }
    }
    held_.clear();
    restoreAt_.reset();
    if (x11RequestsFailed(display_)) {
      core::logWarn(logChannel, "XChangeKeyboardMapping failed to restore the keyboard mapping");
    } else {
      removeKeymapJournal(journal_);
    }
  }

  // The restorer thread: puts the mapping back once no text has been typed
  // for restoreDelay. Until then the bindings stay, so that a client that
  // reads the keymap late still finds the characters it was sent, and the
  // next text reuses them without a new mapping change.
  void restoreWhenIdle() {
    std::unique_lock typing(typingMutex());
    while (!stopping_) {
      if (!restoreAt_) {
        wake_.wait(typing);
        continue;
      }
      const Clock::time_point due = *restoreAt_;
      wake_.wait_until(typing, due);
      if (!stopping_ && restoreAt_ && Clock::now() >= *restoreAt_ && display_ != nullptr) {
        try {
          restoreHeld();
        } catch (const std::exception& e) {
          restoreAt_.reset();
          core::logError(logChannel, "keyboard mapping not restored", core::logField("msg", e.what()));
        }
      }
    }
  }

  // Keysyms that need no binding: those on the first level of a keycode,
  // which is what a key types with the modifiers and the group cleared (the
  // held bindings of earlier texts among them). Without XKB the locks cannot
  // be cleared, and only keys that no modifier changes are used where they are.
  std::map<KeySymbol, int> keysAlreadyMapped(const KeyboardMapping& mapping, const std::set<int>& rebindable) const {
    std::map<KeySymbol, int> mapped;
    for (int keycode = mapping.minKeycode; keycode <= mapping.maxKeycode; ++keycode) {
      if (rebindable.count(keycode) != 0) continue;
      const KeySym base = mapping.keysymsOf(keycode)[0];
      if (base == NoSymbol || base > 0xFFFFFFFFu) continue;
      const bool modifierProof = base == kBackSpaceKeySymbol || base == kReturnKeySymbol || base == kTabKeySymbol;
      if (haveXkb_ || modifierProof) mapped.emplace(static_cast<KeySymbol>(base), keycode);
    }
    return mapped;
  }

  // Returns how many of the keys, from the first, went out. A chunk the
  // server refused any part of counts for none of its keys, and the chunks
  // after it are not sent, so what went out is always a leading part and
  // never less than the count says.
  std::size_t sendKeys(const std::vector<KeySymbol>& keySymbols, std::string_view op) {
    std::unique_lock typing(typingMutex());
    if (!openDisplay()) return 0;
    const std::int64_t requested = 2 * static_cast<std::int64_t>(keySymbols.size());
    KeyboardMapping mapping;
    if (!readKeyboardMapping(display_, mapping)) {
      core::logWarn(logChannel, "XGetKeyboardMapping failed", core::logField("op", op));
      return 0;
    }
    // A held keycode that no longer carries our binding was remapped by
    // someone else meanwhile: it is theirs now.
    for (auto it = held_.begin(); it != held_.end();) {
      const bool ours = mapping.holds(it->first) && holdsTemporaryBinding(mapping.rowOf(it->first), it->second);
      it = ours ? std::next(it) : held_.erase(it);
    }
    const std::set<KeySymbol> wanted(keySymbols.begin(), keySymbols.end());
    std::vector<int> spare;
    std::set<int> rebindable;
    for (int keycode = mapping.minKeycode; keycode <= mapping.maxKeycode; ++keycode) {
      if (mapping.isEmpty(keycode)) spare.push_back(keycode);
    }
    // Held bindings this text does not use may take other characters, after
    // the empty keycodes.
    for (const auto& [keycode, original] : held_) {
      if (wanted.count(static_cast<KeySymbol>(mapping.keysymsOf(keycode)[0])) == 0) {
        spare.push_back(keycode);
        rebindable.insert(keycode);
      }
    }
    const std::vector<KeyChunk> chunks = planKeyChunks(keySymbols, spare, keysAlreadyMapped(mapping, rebindable));
    if (chunks.empty()) {
      core::logWarn(logChannel, "no spare keycode for XChangeKeyboardMapping — text not typed",
                    core::logField("op", op), core::logField("requested", requested));
      return 0;
    }
    bool rebindsHeld = false;
    bool newlyHeld = false;
    for (const KeyChunk& chunk : chunks) {
      for (const auto& binding : chunk.bindings) {
        if (held_.count(binding.first) != 0) {
          rebindsHeld = true;
        } else {
          held_.emplace(binding.first, mapping.rowOf(binding.first));
          newlyHeld = true;
        }
      }
    }
    if (newlyHeld) recordHeld();
    // A keycode pressed in the text before must keep its character until the
    // clients have read it.
    if (rebindsHeld) std::this_thread::sleep_until(lastKeysAt_ + options_.mappingSettle);

    const ClearedModifiers cleared = clearModifiers(display_, haveXkb_);
    // A refusal of the modifier requests says nothing about the keys.
    x11RequestsFailed(display_);
    std::size_t keysSent = 0;
    bool pressed = false;
    for (const KeyChunk& chunk : chunks) {
      if (!chunk.bindings.empty() && pressed) {
        XFlush(display_);
        std::this_thread::sleep_for(options_.mappingSettle);
      }
      bind(chunk.bindings);
      // Keys pressed on a keycode whose binding was refused would type
      // whatever the keycode held before.
      if (!chunk.bindings.empty() && x11RequestsFailed(display_)) break;
      bool keysRefused = false;
      for (const int keycode : chunk.presses) {
        keysRefused |= !XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), True, CurrentTime);
        keysRefused |= !XTestFakeKeyEvent(display_, static_cast<unsigned>(keycode), False, CurrentTime);
      }
      pressed = pressed || !chunk.presses.empty();
      // A refused key makes the whole chunk suspect.
      if (x11RequestsFailed(display_) || keysRefused) break;
      keysSent += chunk.presses.size();
    }
    // Each key event carries the modifier state it was made with, so the
    // modifiers can come back at once.
    restoreModifiers(display_, cleared);
    x11RequestsFailed(display_);
    lastKeysAt_ = Clock::now();
    if (!held_.empty()) {
      restoreAt_ = lastKeysAt_ + std::max(options_.restoreDelay, options_.mappingSettle);
      wake_.notify_all();
    }
    const auto sent = 2 * static_cast<std::int64_t>(keysSent);
    if (sent != requested) {
      core::logWarn(logChannel, "XTestFakeKeyEvent dropped events — the X server refused the keys",
                    core::logField("op", op), core::logField("sent", sent), core::logField("requested", requested));
    }
    return keysSent;
  }

  // Writes every held keycode to the journal before a new one is bound.
  void recordHeld() {
    if (journal_.empty()) return;
    std::vector<JournalEntry> entries;
    for (const auto& [keycode, original] : held_) entries.push_back({keycode, original});
    if (writeKeymapJournal(journal_, entries)) return;
    if (!journalWarned_) {
      journalWarned_ = true;
      core::logWarn(logChannel, "keymap journal not written — a crash while typing would leave keys bound",
                    core::logField("path", journal_.string()));
    }
  }

  XTestInjectorOptions options_;
  std::filesystem::path journal_;
  Display* display_ = nullptr;
  bool haveXkb_ = false;
  bool warned_ = false;
  bool journalWarned_ = false;
  // Under the typing mutex: the keycodes bound and not yet put back, with
  // their original rows; when to put them back; when keys were last sent.
  std::map<int, std::vector<KeySymbol>> held_;
  std::optional<Clock::time_point> restoreAt_;
  Clock::time_point lastKeysAt_{};
  bool stopping_ = false;
  std::condition_variable_any wake_;
  std::thread restorer_;
};

}  // namespace

std::unique_ptr<IInjector> makeXTestInjector(XTestInjectorOptions options) {
  return std::make_unique<XTestInjector>(std::move(options));
}

void restoreKeyboardMappingForExit(const std::string& displayName, std::chrono::milliseconds wait) {
  // Kept locked: the process is about to end, and nothing may bind again.
  [[maybe_unused]] const bool idle = typingMutex().try_lock_for(wait);
  const char* name = displayName.empty() ? nullptr : displayName.c_str();
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return;
  trapX11Errors(display);
  const std::filesystem::path journal = journalPathFor(displayName);
  restoreFromJournal(display, journal);
  untrapX11Errors(display);
  XCloseDisplay(display);
}

}  // namespace velquarin::injection
