#include "injection/text_shaping.h"

#include <algorithm>

#include "core/text.h"

namespace velquarin::injection {
namespace {

bool isShapingWhitespace(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

// The next character of `text` at `pos`, never longer than what remains.
std::string_view nextCharacter(std::string_view text, std::size_t pos) {
  const std::size_t length = leadByteLength(static_cast<unsigned char>(text[pos]));
  return text.substr(pos, std::min(length, text.size() - pos));
}

}  // namespace

std::size_t leadByteLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a continuation byte out of place, or 0xF8..0xFF
}

TypedCase parseTypedCase(std::string_view text) {
  if (text == "upper") return TypedCase::upper;
  if (text == "lower") return TypedCase::lower;
  return TypedCase::none;
}

std::string_view typedCaseName(TypedCase typedCase) {
  switch (typedCase) {
    case TypedCase::upper: return "upper";
    case TypedCase::lower: return "lower";
    default: return "none";
  }
}

std::string applyTypedCase(std::string_view text, TypedCase typedCase) {
  switch (typedCase) {
    case TypedCase::upper: return core::toUpperUtf8(text);
    case TypedCase::lower: return core::toLowerUtf8(text);
    default: return std::string(text);
  }
}

RemovalSet removalSet(std::string_view typedRemove) {
  RemovalSet members;
  for (std::size_t pos = 0; pos < typedRemove.size();) {
    const std::string_view character = nextCharacter(typedRemove, pos);
    members.emplace(character);
    pos += character.size();
  }
  return members;
}

std::string removeTypedChars(std::string_view text, std::string_view typedRemove) {
  if (typedRemove.empty() || text.empty()) {
    return std::string(text);
  }
  const RemovalSet members = removalSet(typedRemove);
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::string_view character = nextCharacter(text, pos);
    if (members.find(character) == members.end()) {
      result += character;
    }
    pos += character.size();
  }
  return result;
}

std::string collapseWhitespace(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  bool afterBreak = true;
  for (const char byte : text) {
    if (isShapingWhitespace(byte)) {
      if (!afterBreak) {
        result += ' ';
      }
      afterBreak = true;
    } else {
      result += byte;
      afterBreak = false;
    }
  }
  while (!result.empty() && result.back() == ' ') {
    result.pop_back();
  }
  return result;
}

std::string shapeTypedText(std::string_view text, const core::TextOutputSettings& settings) {
  return applyTypedCase(collapseWhitespace(removeTypedChars(text, settings.typedRemove)),
                        parseTypedCase(settings.typedCase));
}

}  // namespace velquarin::injection
