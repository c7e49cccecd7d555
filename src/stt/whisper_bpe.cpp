#include "stt/whisper_bpe.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/log.h"

namespace velquarin::stt {
namespace {
constexpr const char* kChannel = "whisperBpe";
}

void WhisperBpe::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("tokenizer file not found: " + path.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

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
  return tokenizer_ ? tokenizer_->decode(ids) : std::string();
}

}  // namespace velquarin::stt
