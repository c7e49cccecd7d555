// Planning of the key presses that type a text through temporarily rebound
// keycodes: which keysym each character needs, and how a text is cut into
// chunks when it has more distinct characters than there are spare keycodes.
// Pure logic, kept apart from the X calls so that it is tested without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace velquarin::injection {

// An X keysym value; kept as a plain number so this header needs no X headers.
using KeySymbol = std::uint32_t;

inline constexpr KeySymbol kNoKeySymbol = 0;
inline constexpr KeySymbol kBackSpaceKeySymbol = 0xFF08;
inline constexpr KeySymbol kTabKeySymbol = 0xFF09;
inline constexpr KeySymbol kReturnKeySymbol = 0xFF0D;

// The keysym that types one character: Latin-1 characters are their own
// keysym, every other one is 0x01000000 + its code point. Tab, CR and LF are
// the Tab and Return keys; any other control character gives kNoKeySymbol,
// since no key types it.
KeySymbol keySymbolFor(char32_t codePoint);

// The keysyms of a UTF-8 text, one per character that can be typed. Malformed
// input types as U+FFFD, as it decodes.
std::vector<KeySymbol> keySymbolsFor(std::string_view text);

// How many key presses type the text: one per character that a key types.
// This is also how many BackSpaces erase it once typed.
std::size_t typedKeyCount(std::string_view text);

// How many characters of the text, from its start, the first `keys` of its
// key presses type: all of them when `keys` covers every press, else those
// before the first press left out (a character no key types counts when the
// presses before it are in).
std::size_t charactersTypedBy(std::string_view text, std::size_t keys);

struct KeyChunk {
  // Keycodes to bind, ascending, before the chunk's keys are pressed.
  std::vector<std::pair<int, KeySymbol>> bindings;
  // Keycodes to press and release, in text order.
  std::vector<int> presses;
};

// Cuts the keysyms into chunks, keeping the text's order. A text whose
// distinct keysyms fit on the spare keycodes is one chunk. A longer one binds
// its chunks alternately on the two halves of the spare keycodes, so a chunk
// never rebinds the keycodes of the chunk just before it: a client that is
// still reading those keys when the next chunk's binding arrives reads them
// right. Keysyms found in `boundKeycodes` (already on a keycode at the base
// level) are pressed there without binding. Empty when a keysym needs a
// binding and there is no spare keycode.
std::vector<KeyChunk> planKeyChunks(const std::vector<KeySymbol>& keySymbols, const std::vector<int>& spareKeycodes,
                                    const std::map<KeySymbol, int>& boundKeycodes);

}  // namespace velquarin::injection
