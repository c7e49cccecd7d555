#include "stt/tokenizer_json.h"

#include <climits>
#include <cstdint>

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

// A token id: a whole number from 0 to 2^31 - 1. A larger one is refused, not
// wrapped into some other token's id.
bool readId(const nlohmann::json& value, std::int32_t& id) {
  constexpr std::uint64_t kMaxId = INT32_MAX;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > kMaxId) return false;
    id = static_cast<std::int32_t>(v);
    return true;
  }
  if (!value.is_number_integer()) return false;
  const auto v = value.get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > kMaxId) return false;
  id = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

std::unique_ptr<TokenizerJson> TokenizerJson::fromJson(std::string_view json) {
  // Any field of an unexpected type is a tokenizer this program cannot read,
  // like any other malformed file, never the JSON library's own error.
  try {
    return parse(json);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

std::unique_ptr<TokenizerJson> TokenizerJson::parse(std::string_view json) {
  const nlohmann::json root = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return nullptr;
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) return nullptr;
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return nullptr;

  auto tokenizer = std::unique_ptr<TokenizerJson>(new TokenizerJson());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    std::int32_t id = 0;
    if (!readId(it.value(), id)) return nullptr;
    tokenizer->byToken_.emplace(it.key(), id);
    tokenizer->byId_.emplace(id, it.key());
  }
  if (const auto added = root.find("added_tokens"); added != root.end() && added->is_array()) {
    for (const auto& token : *added) {
      if (!token.is_object() || !token.contains("id") || !token.contains("content")) return nullptr;
      std::int32_t id = 0;
      if (!readId(token["id"], id) || !token["content"].is_string()) return nullptr;
      const auto content = token["content"].get<std::string>();
      // An added token wins over a vocabulary entry of the same id or text.
      tokenizer->byToken_[content] = id;
      tokenizer->byId_[id] = content;
    }
  }
  const auto decoder = root.find("decoder");
  tokenizer->byteLevel_ =
      decoder != root.end() && decoder->is_object() && decoder->value("type", std::string()) == "ByteLevel";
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
