// A Hugging Face "tokenizer.json" read for decoding only: token strings and
// ids from the model's vocabulary and added tokens, and ids back to text
// through the byte-level decoder that Whisper tokenizers use. Encoding text
// (BPE merges, pre-tokenisation) is not needed and not done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velquarin::stt {

class TokenizerJson {
 public:
  // Null when the text is not a tokenizer.json with a vocabulary.
  static std::unique_ptr<TokenizerJson> fromJson(std::string_view json);

  // The id of a token (added tokens first, then the vocabulary); negative when unknown.
  std::int32_t tokenToId(std::string_view token) const;
  // Vocabulary plus the added tokens that are not in it.
  std::size_t vocabSize() const { return byToken_.size(); }
  // Ids to UTF-8 text, special tokens kept. An id the tokenizer does not know
  // is dropped; bytes that are not valid UTF-8 become U+FFFD.
  std::string decode(const std::vector<std::int32_t>& ids) const;

 private:
  static std::unique_ptr<TokenizerJson> parse(std::string_view json);

  std::unordered_map<std::string, std::int32_t> byToken_;
  std::unordered_map<std::int32_t, std::string> byId_;
  bool byteLevel_ = false;
};

}  // namespace velquarin::stt
