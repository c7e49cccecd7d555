#include "support/secret_leaks.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/codecs.h"

namespace velquarin::test {
namespace {

constexpr std::size_t kRun = 8;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
  return out;
}

// Windows of kRun characters of `pieceOf` found in `text`.
std::string firstWindowIn(const std::string& text, const std::string& pieceOf) {
  for (std::size_t i = 0; i + kRun <= pieceOf.size(); ++i) {
    const std::string window = pieceOf.substr(i, kRun);
    if (text.find(window) != std::string::npos) return window;
  }
  return {};
}

}  // namespace

std::string firstLeak(std::string_view text, std::string_view secret) {
  if (auto leak = firstWindowIn(lowered(text), lowered(secret)); !leak.empty()) return leak;
  for (std::size_t shift = 0; shift < 3; ++shift) {
    std::string encoded = core::base64Encode(std::string(shift, 'x') + std::string(secret));
    // Only what depends on the secret alone: whole groups after the first.
    const std::size_t end = (shift + secret.size()) / 3 * 4;
    encoded = encoded.substr(shift == 0 ? 0 : 4, end - (shift == 0 ? 0 : 4));
    std::string urlSafe = encoded;
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
    for (const std::string& form : {encoded, urlSafe}) {
      if (auto leak = firstWindowIn(std::string(text), form); !leak.empty()) return leak;
    }
  }
  return {};
}

std::string openAiStyleKey() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key = "sk-proj-";
  std::uint32_t state = 20261217;
  while (key.size() < 164) {
    state = state * 1664525u + 1013904223u;
    key += kAlphabet[(state >> 24) % 64];
  }
  return key;
}

}  // namespace velquarin::test
