/*
 * Keeps a TypingState's context and last typed text in step with what was typed, corrected or
 * partly erased. updateTypingContext appends each shaped text with a blank and starts over when
 * the window changes. priorContextFor reads back what came before that last text, and
 * replaceLastTyped swaps the context's ending for a correction. eraseFromLastTyped takes
 * BackSpaces off the suffix first, then off the text. Every change to the context goes through
 * trimContext, which keeps at most kTypingContextBytes.
 */
#include "app/typing_state.h"

#include <algorithm>

#include "core/text.h"
#include "injection/key_plan.h"

namespace velquarin::app {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void trimContext(std::string& context) {
  if (context.size() <= kTypingContextBytes) return;
  const std::size_t tailStart = context.size() - kTypingContextBytes;
  // Cutting just past the first blank in the kept tail makes the context start on a word: for 1010
  // bytes the tail starts at 10, and a blank at 14 keeps 995 bytes from 15.
  const std::size_t blank = context.find(' ', tailStart);
  if (blank != std::string::npos) {
    context.erase(0, blank + 1);
    return;
  }
  // With no blank in the tail, the cut moves forward past UTF-8 continuation bytes, so it never
  // falls inside a character.
  std::size_t start = tailStart;
  while (start < context.size() && isContinuationByte(context[start])) ++start;
  context.erase(0, start);
}

}  // namespace

void updateTypingContext(TypingState& state, std::string_view text, injection::WindowId foreground) {
  if (foreground != state.lastWindow) {
    state.lastWindow = foreground;
    state.typingContext.clear();
  }
  if (!state.typingContext.empty()) state.typingContext += ' ';
  state.typingContext += text;
  state.lastTyped = std::string(text);
  trimContext(state.typingContext);
}

std::string priorContextFor(const TypingState& state, std::string_view text) {
  const std::string& context = state.typingContext;
  if (text.size() >= context.size()) return {};
  // The length of `text` and the joining blank are taken off the end: for the context "ab cd" and
  // the text "cd", 5-2-1 leaves "ab".
  return context.substr(0, context.size() - text.size() - 1);
}

void replaceLastTyped(TypingState& state, const std::string& corrected) {
  std::string& context = state.typingContext;
  const std::string& last = state.lastTyped;
  // The ending is replaced only while the context still ends with lastTyped; a trim or a window
  // change may have dropped it. lastTyped takes the correction either way.
  if (!last.empty() && context.size() >= last.size() &&
      context.compare(context.size() - last.size(), last.size(), last) == 0) {
    context.replace(context.size() - last.size(), last.size(), corrected);
    trimContext(context);
  }
  state.lastTyped = corrected;
}

namespace {

// `text` without its last `keys` typed characters; returns the keys left over.
std::size_t dropTypedKeys(std::string& text, std::size_t keys) {
  const std::size_t typed = injection::typedKeyCount(text);
  const std::size_t dropped = std::min(keys, typed);
  // Keeps only the characters typed by the keys that remain, and returns the keys that this text
  // could not absorb.
  text.resize(leadingCharacters(text, injection::charactersTypedBy(text, typed - dropped)).size());
  return keys - dropped;
}

}  // namespace

void eraseFromLastTyped(TypingState& state, std::size_t keys) {
  // The suffix went out after the text, so BackSpaces remove it first. When the suffix takes 2 of
  // 5 keys, the other 3 come off lastTyped.
  keys = dropTypedKeys(state.lastSuffix, keys);
  std::string kept = state.lastTyped;
  dropTypedKeys(kept, keys);
  replaceLastTyped(state, kept);
}

std::size_t eraseCount(std::string_view text) { return injection::typedKeyCount(text); }

std::string_view leadingCharacters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (; count > 0 && pos < text.size(); --count) core::decodeUtf8(text, pos);
  return text.substr(0, pos);
}

std::size_t charactersPast(std::size_t sent, std::string_view part) {
  const std::size_t partChars = core::codePointCount(part);
  // Counts code points: when 7 were sent and the part is "(2) " (4 of them), 3 came after it. When
  // no more than the part was sent, the result is 0.
  return sent > partChars ? sent - partChars : 0;
}

}  // namespace velquarin::app
