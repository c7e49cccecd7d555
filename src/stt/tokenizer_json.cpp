#include "stt/tokenizer_json.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "whisper/byte_level.h"

namespace velquarin::stt {
namespace {

// Rebuilds text with one U+FFFD for each invalid sequence.
std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) core::appendUtf8(out, core::decodeUtf8(bytes, pos));
  return out;
}

}  // namespace

std::unique_ptr<TokenizerJson> TokenizerJson::fromJson(std::string_view json) {
  const nlohmann::json root = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return nullptr;
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) return nullptr;
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return nullptr;

  auto tokenizer = std::unique_ptr<TokenizerJson>(new TokenizerJson());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    if (!it.value().is_number_integer()) return nullptr;
    const auto id = it.value().get<std::int32_t>();
    tokenizer->byToken_.emplace(it.key(), id);
    tokenizer->byId_.emplace(id, it.key());
  }
  if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
    for (const auto& token : *added) {
      if (!token.is_object() || !token.contains("id") || !token.contains("content")) return nullptr;
      if (!token["id"].is_number_integer() || !token["content"].is_string()) return nullptr;
      const auto id = token["id"].get<std::int32_t>();
      const auto content = token["content"].get<std::string>();
      // An added token wins over a vocabulary entry of the same id or text.
      tokenizer->byToken_[content] = id;
      tokenizer->byId_[id] = content;
    }
  }
  const auto decoder = root.find("decoder");
  tokenizer->byteLevel_ = decoder != root.end() && decoder->is_object() &&
                          decoder->value("type", std::string()) == "ByteLevel";
  return tokenizer;
}

std::int32_t TokenizerJson::tokenToId(std::string_view token) const {
  const auto it = byToken_.find(std::string(token));
  return it == byToken_.end() ? -1 : it->second;
}

std::string TokenizerJson::decode(const std::vector<std::int32_t>& ids) const {
  std::string bytes;
  bool first = true;
  for (std::int32_t id : ids) {
    const auto it = byId_.find(id);
    if (it == byId_.end()) continue;
    if (!byteLevel_) {
      // Without a byte-level decoder the pieces are words joined by spaces.
      if (!first) bytes += ' ';
      bytes += it->second;
    } else {
      std::string raw;
      bytes += whisper::byteLevelDecode(it->second, raw) ? raw : it->second;
    }
    first = false;
  }
  return validUtf8(bytes);
}

}  // namespace velquarin::stt
