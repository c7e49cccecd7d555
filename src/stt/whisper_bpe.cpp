/*
 * Loads a Whisper tokenizer for decoding and finds the ids of the four special tokens that open
 * and close the decoder's prompt. load must run before decode gives text or the id accessors give
 * anything but -1. A load that gets past fromJson replaces the earlier tokenizer and its ids, even
 * when the special-token check then throws.
 */
#include "stt/whisper_bpe.h"

#include <stdexcept>

#include "core/log.h"
#include "whisper/model_file.h"

namespace velquarin::stt {
namespace {
constexpr const char* kChannel = "whisperBpe";
}

void WhisperBpe::load(const std::filesystem::path& path) {
  std::string text, error;
  // Only a successful read goes on. A missing file names the path, and a refused read passes on
  // the reader's own error text.
  switch (whisper::readRegularFile(path, whisper::kMaxModelTextBytes, text, error)) {
    case whisper::FileRead::read: break;
    case whisper::FileRead::missing: throw std::runtime_error("tokenizer file not found: " + path.string());
    case whisper::FileRead::refused: throw std::runtime_error("tokenizer load failed: " + error);
  }

  std::unique_ptr<TokenizerJson> tokenizer = TokenizerJson::fromJson(text);
  if (!tokenizer) throw std::runtime_error("tokenizer load failed: " + path.string());
  tokenizer_ = std::move(tokenizer);

  idStart_ = tokenizer_->tokenToId("<|startoftranscript|>");
  idTranscribe_ = tokenizer_->tokenToId("<|transcribe|>");
  idNoTimestamps_ = tokenizer_->tokenToId("<|notimestamps|>");
  idEnd_ = tokenizer_->tokenToId("<|endoftext|>");
  if (idStart_ < 0 || idTranscribe_ < 0 || idNoTimestamps_ < 0 || idEnd_ < 0) {
    throw std::runtime_error(
        "tokenizer missing one or more Whisper special tokens (<|startoftranscript|>, <|transcribe|>, "
        "<|notimestamps|>, <|endoftext|>)");
  }
  core::logInfo(kChannel, "loaded", core::logField("file", path.filename().string()),
                core::logField("vocab", tokenizer_->vocabSize()), core::logField("idStart", idStart_),
                core::logField("idTranscribe", idTranscribe_), core::logField("idNoTimestamps", idNoTimestamps_),
                core::logField("idEnd", idEnd_));
}

std::string WhisperBpe::decode(const std::vector<std::int32_t>& ids) const {
  // Without a tokenizer, as before any load or after a load that failed before the assignment,
  // this returns empty text and does not dereference null.
  return tokenizer_ ? tokenizer_->decode(ids) : std::string();
}

}  // namespace velquarin::stt
