// What the program has typed, into which window: the context sent with a
// rewrite, and the text a correction replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "injection/foreground_program.h"

namespace velquarin::app {

inline constexpr std::size_t kTypingContextBytes = 1000;

struct TypingState {
  std::uint64_t typedCounter = 0;
  std::string typingContext;  // shaped texts typed into lastWindow, blank-joined
  std::string lastTyped;
  std::string lastSuffix;  // what of the suffix went out after lastTyped
  injection::WindowId lastWindow = injection::kUnknownWindow;
};

// Records `text` as typed into `foreground`: a new window starts a new
// context; the context keeps at most its last 1000 bytes, from a word start
// when there is one and never from inside a UTF-8 character.
void updateTypingContext(TypingState& state, std::string_view text, injection::WindowId foreground);

// The context before `text` (which updateTypingContext appended last), or
// empty when the context holds nothing else.
std::string priorContextFor(const TypingState& state, std::string_view text);

// After an applied correction: the context's ending lastTyped becomes
// `corrected`, and lastTyped too.
void replaceLastTyped(TypingState& state, const std::string& corrected);

// After an erase that stopped short: lastSuffix, then lastTyped, lose the
// last `keys` characters typed, as the BackSpaces that went out removed them.
void eraseFromLastTyped(TypingState& state, std::size_t keys);

// The number of keystrokes that erase `text`: one BackSpace per character
// (code point) that a key typed, on X11.
std::size_t eraseCount(std::string_view text);

// The first `count` characters (code points) of `text`, all of it when it
// has no more.
std::string_view leadingCharacters(std::string_view text, std::size_t count);

// Of `sent` characters typed from the start of a text that begins with
// `part`, how many came after it.
std::size_t charactersPast(std::size_t sent, std::string_view part);

}  // namespace velquarin::app
