/*
 * Splits text into pieces with a byte-class scanner, then turns each piece into vocabulary ids by
 * greedy longest-prefix lookup. Splitting and lookup are independent: splitForTokens only decides
 * piece boundaries, and tokenize never matches across a boundary.
 */
#include "whisper/whisper_tokenizer.h"

#include "whisper/runtime_log.h"

namespace velquarin::whisper {
namespace {

// Whitespace is the space and the bytes from tab through carriage return; every byte at or above
// 0x80 is neither space, letter nor digit, so UTF-8 text lands in the symbol class.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isSymbol(unsigned char c) { return !isSpace(c) && !isLetter(c) && !isDigit(c); }

// Length of the piece at `at`, trying the alternatives in order.
size_t pieceLength(std::string_view text, size_t at) {
  const size_t n = text.size();
  auto c = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Tried before anything else and matched case-sensitively, so "'S" falls through to the symbol
  // run.
  static constexpr std::string_view kContractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
  for (std::string_view contraction : kContractions) {
    if (text.substr(at, contraction.size()) == contraction) return contraction.size();
  }
  // One leading space joins the run after it, so " hello" is a single piece.
  const size_t afterSpace = (c(at) == ' ' && at + 1 < n) ? at + 1 : at;
  for (auto klass : {isLetter, isDigit, isSymbol}) {
    if (afterSpace < n && klass(c(afterSpace))) {
      size_t end = afterSpace;
      while (end < n && klass(c(end))) ++end;
      return end - at;
    }
  }
  size_t end = at;
  while (end < n && isSpace(c(end))) ++end;
  if (end == at) return 1;                           // not reached: every byte belongs to some class
  // For "a   b", at 1 the spaces end at 4, giving a piece of two spaces and leaving " b" as the
  // next piece.
  if (end < n && end - at > 1) return end - at - 1;  // leave the last space to the next word
  return end - at;
}

}  // namespace

std::vector<std::string_view> splitForTokens(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < text.size();) {
    const size_t length = pieceLength(text, at);
    pieces.push_back(text.substr(at, length));
    at += length;
  }
  return pieces;
}

std::vector<int32_t> tokenize(const WhisperVocab& vocab, std::string_view text) {
  std::vector<int32_t> tokens;
  std::string key;
  for (std::string_view piece : splitForTokens(text)) {
    for (size_t at = 0; at < piece.size();) {
      bool found = false;
      // Longest candidate first, capped by the longest vocabulary string, so "hello" matches
      // "hello" before "hell".
      for (size_t length = std::min(piece.size() - at, vocab.maxTokenBytes); length > 0; --length) {
        key.assign(piece.substr(at, length));
        auto it = vocab.ids.find(key);
        if (it != vocab.ids.end()) {
          tokens.push_back(it->second);
          at += length;
          found = true;
          break;
        }
      }
      if (!found) {
        logLine(GGML_LOG_LEVEL_WARN, "whisper_tokenize: unknown token at byte %zu\n", at);
        ++at;
      }
    }
  }
  return tokens;
}

}  // namespace velquarin::whisper
