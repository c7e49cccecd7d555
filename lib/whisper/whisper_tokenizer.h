// Text to Whisper tokens: a byte-wise pre-split into words, numbers, symbol
// runs and spaces, then the longest vocabulary string at each position (no
// BPE merges, so results may differ from other tokenizers on rare words).
#pragma once

#include "whisper/whisper_vocab.h"

#include <string>
#include <string_view>
#include <vector>

namespace velquarin::whisper {

// The pre-split pieces, in order.
std::vector<std::string_view> splitForTokens(std::string_view text);

// Bytes no vocabulary string starts with are skipped, with a log line.
std::vector<int32_t> tokenize(const WhisperVocab& vocab, std::string_view text);

}  // namespace velquarin::whisper
