// The Whisper vocabulary of a model file: token strings by id, the string to id
// map the tokenizer uses, and the special token ids, which move with n_vocab.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velquarin::whisper {

struct WhisperVocab {
  std::vector<std::string> tokens;               // n_vocab entries
  std::unordered_map<std::string, int32_t> ids;  // a duplicate string keeps the last id
  int32_t eot = 0, sot = 0, translate = 0, transcribe = 0, solm = 0, prev = 0, nosp = 0;
  int32_t noTimestamps = 0, beg = 0;
  int32_t nLanguages = 0;
  bool multilingual = false;
  size_t maxTokenBytes = 0;

  // The file's entries (ids 0..n-1) completed up to nVocab with placeholders.
  static WhisperVocab build(std::vector<std::string> fileTokens, int32_t nVocab);

  int32_t size() const { return static_cast<int32_t>(tokens.size()); }
  int32_t languageToken(int langId) const { return sot + 1 + langId; }
  bool isTimestamp(int32_t id) const { return id >= beg; }
};

}  // namespace velquarin::whisper
