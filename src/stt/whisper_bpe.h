// The CTranslate2 engine's tokenizer: the model directory's tokenizer.json,
// checked for the four special tokens of the Whisper decoding prompt, and the
// generated ids back to text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stt/tokenizer_json.h"

namespace velquarin::stt {

class WhisperBpe {
 public:
  // Throws std::runtime_error: the file is missing, is not a tokenizer, or
  // lacks a special token. A failed check leaves the new tokenizer loaded.
  void load(const std::filesystem::path& path);

  // Text of the ids, special tokens included; empty before a load.
  std::string decode(const std::vector<std::int32_t>& ids) const;

  std::int32_t idStart() const { return idStart_; }
  std::int32_t idTranscribe() const { return idTranscribe_; }
  std::int32_t idNoTimestamps() const { return idNoTimestamps_; }
  std::int32_t idEnd() const { return idEnd_; }

 private:
  std::unique_ptr<TokenizerJson> tokenizer_;
  std::int32_t idStart_ = -1;
  std::int32_t idTranscribe_ = -1;
  std::int32_t idNoTimestamps_ = -1;
  std::int32_t idEnd_ = -1;
};

}  // namespace velquarin::stt
