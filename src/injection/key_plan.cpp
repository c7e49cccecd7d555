/*
 * Turns UTF-8 text into X keysyms and then into a plan of keycode presses. keySymbolsFor,
 * typedKeyCount and charactersTypedBy all walk the text with core::decodeUtf8, which advances the
 * position itself, and filter through keySymbolFor, so they agree on which characters cost a key
 * press. planKeyChunks gives each keysym its existing keycode when it has one. Otherwise it gives
 * the keysym a spare keycode bound for the current chunk, and starts a new chunk whenever that
 * chunk's pool of spares is used up.
 */
#include "injection/key_plan.h"

#include <algorithm>
#include <set>

#include "core/text.h"

namespace velquarin::injection {

KeySymbol keySymbolFor(char32_t codePoint) {
  if (codePoint == U'\t') return kTabKeySymbol;
  if (codePoint == U'\n' || codePoint == U'\r') return kReturnKeySymbol;
  // C0 controls other than tab, CR and LF, plus DEL (0x7F) and the C1 range 0x80–0x9F, have no
  // key.
  if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) return kNoKeySymbol;
  if (codePoint <= 0xFF) return static_cast<KeySymbol>(codePoint);
  // Above Latin-1 the code point is offset, e.g. U+20AC gives 0x010020AC.
  return 0x01000000u + static_cast<KeySymbol>(codePoint);
}

std::vector<KeySymbol> keySymbolsFor(std::string_view text) {
  std::vector<KeySymbol> keySymbols;
  keySymbols.reserve(text.size());
  // No increment here: decodeUtf8 moves pos past each decoded character.
  for (std::size_t pos = 0; pos < text.size();) {
    const KeySymbol keySymbol = keySymbolFor(core::decodeUtf8(text, pos));
    if (keySymbol != kNoKeySymbol) {
      keySymbols.push_back(keySymbol);
    }
  }
  return keySymbols;
}

std::size_t typedKeyCount(std::string_view text) {
  std::size_t keys = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (keySymbolFor(core::decodeUtf8(text, pos)) != kNoKeySymbol) ++keys;
  }
  return keys;
}

std::size_t charactersTypedBy(std::string_view text, std::size_t keys) {
  std::size_t characters = 0;
  // characters counts every decoded code point, typed or not, because the increment runs after
  // each iteration. For "a\x01b" with keys 1: 'a' uses the one key (1 character), \x01 is skipped
  // (2 characters), and at 'b' keys is 0, so the result is 2.
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    if (keySymbolFor(core::decodeUtf8(text, pos)) != kNoKeySymbol) {
      if (keys == 0) return characters;
      --keys;
    }
  }
  return characters;
}

std::vector<KeyChunk> planKeyChunks(const std::vector<KeySymbol>& keySymbols, const std::vector<int>& spareKeycodes,
                                    const std::map<KeySymbol, int>& boundKeycodes) {
  std::set<KeySymbol> needBinding;
  for (const KeySymbol keySymbol : keySymbols) {
    if (boundKeycodes.find(keySymbol) == boundKeycodes.end()) needBinding.insert(keySymbol);
  }
  // An empty plan means the text cannot be typed at all.
  if (!needBinding.empty() && spareKeycodes.empty()) return {};

  // The keycodes each chunk may bind: all of them, or one half in turn.
  std::vector<std::vector<int>> pools;
  // One pool is used when every unbound keysym fits or there are too few spares to split. Example:
  // with 5 spares and 7 keysyms needing a binding, the pools are spares[0..2) and spares[2..5).
  if (needBinding.size() <= spareKeycodes.size() || spareKeycodes.size() < 2) {
    pools.push_back(spareKeycodes);
  } else {
    const auto half = spareKeycodes.begin() + static_cast<std::ptrdiff_t>(spareKeycodes.size() / 2);
    pools.emplace_back(spareKeycodes.begin(), half);
    pools.emplace_back(half, spareKeycodes.end());
  }

  std::vector<KeyChunk> chunks;
  std::map<KeySymbol, int> chunkBindings;
  // Moves the open chunk's map into its bindings, sorted by keycode first because pairs compare
  // their first member first.
  auto closeChunk = [&] {
    if (chunks.empty()) return;
    auto& bindings = chunks.back().bindings;
    for (const auto& [keySymbol, keycode] : chunkBindings) bindings.emplace_back(keycode, keySymbol);
    std::sort(bindings.begin(), bindings.end());
    chunkBindings.clear();
  };
  for (const KeySymbol keySymbol : keySymbols) {
    // The first chunk is created lazily, so an empty input gives no chunks.
    if (chunks.empty()) chunks.emplace_back();
    if (const auto bound = boundKeycodes.find(keySymbol); bound != boundKeycodes.end()) {
      chunks.back().presses.push_back(bound->second);
      continue;
    }
    auto binding = chunkBindings.find(keySymbol);
    if (binding == chunkBindings.end()) {
      // The chunk index picks the pool: with two pools, chunk 0 uses the first half, chunk 1 the
      // second, chunk 2 the first again.
      const std::vector<int>* pool = &pools[(chunks.size() - 1) % pools.size()];
      // chunkBindings restarts empty in the new chunk, so a keysym bound in the previous chunk is
      // bound again here.
      if (chunkBindings.size() == pool->size()) {
        closeChunk();
        chunks.emplace_back();
        pool = &pools[(chunks.size() - 1) % pools.size()];
      }
      // The nth distinct keysym of a chunk takes the nth keycode of its pool.
      binding = chunkBindings.emplace(keySymbol, (*pool)[chunkBindings.size()]).first;
    }
    chunks.back().presses.push_back(binding->second);
  }
  // Closes the last chunk, which nothing else closes.
  closeChunk();
  return chunks;
}

}  // namespace velquarin::injection
