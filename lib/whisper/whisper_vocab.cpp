/*
 * Derives Whisper's special token ids from n_vocab alone, then completes the token list with
 * placeholder names and builds the string-to-id index and the longest token length the tokenizer
 * bounds its search with.
 */
#include "whisper/whisper_vocab.h"

#include "whisper/whisper.h"

#include <algorithm>

namespace velquarin::whisper {

WhisperVocab WhisperVocab::build(std::vector<std::string> fileTokens, int32_t nVocab) {
  WhisperVocab vocab;
  vocab.multilingual = nVocab >= 51865;
  vocab.eot = vocab.multilingual ? 50257 : 50256;
  vocab.sot = vocab.eot + 1;
  // Both layouts give 99 languages: multilingual 51865 minus 51765 minus one, or English-only
  // 51864 minus 51765; for 51865, translate is 50358 and beg 50364.
  vocab.nLanguages = nVocab - 51765 - (vocab.multilingual ? 1 : 0);
  vocab.translate = vocab.sot + vocab.nLanguages + 1;
  vocab.transcribe = vocab.translate + 1;
  vocab.solm = vocab.translate + 2;
  vocab.prev = vocab.translate + 3;
  vocab.nosp = vocab.translate + 4;
  vocab.noTimestamps = vocab.translate + 5;
  vocab.beg = vocab.translate + 6;

  // Extra file entries beyond nVocab are cut; a negative nVocab leaves the list empty.
  fileTokens.resize(std::min<size_t>(fileTokens.size(), static_cast<size_t>(std::max(nVocab, 0))));
  vocab.tokens = std::move(fileTokens);
  vocab.tokens.reserve(static_cast<size_t>(std::max(nVocab, 0)));
  // Only ids the file lacks get placeholders; ids it names keep the file's strings.
  for (int32_t id = static_cast<int32_t>(vocab.tokens.size()); id < nVocab; ++id) {
    std::string name;
    // Tested first, so every id past beg is a timestamp, whatever else it would match.
    if (id > vocab.beg) {
      name = "[_TT_" + std::to_string(id - vocab.beg) + "]";
    } else if (id == vocab.eot) {
      name = "[_EOT_]";
    } else if (id == vocab.sot) {
      name = "[_SOT_]";
    } else if (id == vocab.translate) {
      name = "[_TRANSLATE_]";
    } else if (id == vocab.transcribe) {
      name = "[_TRANSCRIBE_]";
    } else if (id == vocab.solm) {
      name = "[_SOLM_]";
    } else if (id == vocab.prev) {
      name = "[_PREV_]";
    } else if (id == vocab.nosp) {
      name = "[_NOSP_]";
    } else if (id == vocab.noTimestamps) {
      name = "[_NOT_]";
    } else if (id == vocab.beg) {
      name = "[_BEG_]";
    } else if (id > vocab.sot && id <= vocab.sot + vocab.nLanguages) {
      // Language indices start at zero just after sot; a null code still yields a name,
      // "[_LANG_]".
      const char* code = whisper_lang_str(id - vocab.sot - 1);
      name = std::string("[_LANG_") + (code ? code : "") + "]";
    } else {
      name = "[_extra_token_" + std::to_string(id) + "]";
    }
    vocab.tokens.push_back(std::move(name));
  }
  for (int32_t id = 0; id < vocab.size(); ++id) {
    vocab.ids[vocab.tokens[static_cast<size_t>(id)]] = id;
    vocab.maxTokenBytes = std::max(vocab.maxTokenBytes, vocab.tokens[static_cast<size_t>(id)].size());
  }
  return vocab;
}

}  // namespace velquarin::whisper
