#include "app/typing_state.h"

#include "core/text.h"

namespace velquarin::app {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void trimContext(std::string& context) {
  if (context.size() <= kTypingContextBytes) return;
  const std::size_t tailStart = context.size() - kTypingContextBytes;
  const std::size_t blank = context.find(' ', tailStart);
  if (blank != std::string::npos) {
    context.erase(0, blank + 1);
    return;
  }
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
  return context.substr(0, context.size() - text.size() - 1);
}

void replaceLastTyped(TypingState& state, const std::string& corrected) {
  std::string& context = state.typingContext;
  const std::string& last = state.lastTyped;
  if (!last.empty() && context.size() >= last.size() &&
      context.compare(context.size() - last.size(), last.size(), last) == 0) {
    context.replace(context.size() - last.size(), last.size(), corrected);
    trimContext(context);
  }
  state.lastTyped = corrected;
}

std::size_t eraseCount(std::string_view text) { return core::codePointCount(text); }

}  // namespace velquarin::app
