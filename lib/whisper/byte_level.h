// The byte-level alphabet of GPT-2 style BPE vocabularies (Whisper's
// tokenizer.json and CTranslate2's vocabulary files): each byte is shown as
// one code point, printable bytes as themselves and the other 68 as
// U+0100..U+0143 in byte order, so that "Ġ" (U+0120) is a space.
#pragma once

#include <string>
#include <string_view>

namespace velquarin::whisper {

// Raw bytes to their byte-level form (UTF-8).
std::string byteLevelEncode(std::string_view bytes);

// A byte-level string back to its bytes. False, with `bytes` untouched, when
// a character is outside the alphabet (special tokens are inside it).
bool byteLevelDecode(std::string_view text, std::string& bytes);

}  // namespace velquarin::whisper
