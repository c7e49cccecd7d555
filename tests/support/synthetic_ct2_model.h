// Writes converted Whisper directories (model.bin, config.json, vocabulary,
// tokenizer.json) for tests and benchmarks, from a synthetic ggml model file,
// so the same weights can run through both readers.
//
//   SyntheticWhisperOptions ggml = tinyWhisperOptions();  // ftype 0: float32
//   ggml.nMels = 128;
//   writeSyntheticWhisperModel(dir / "model.ggml", ggml);
//   SyntheticCt2Options ct2;
//   ct2.ggmlModel = dir / "model.ggml";
//   ct2.weights = Ct2Weights::int8Float16;
//   writeSyntheticCt2Directory(dir / "ct2", ct2);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velquarin::test {

enum class Ct2Weights { float32, float16, bfloat16, int8, int8Float16, int16 };

struct SyntheticCt2Options {
  std::filesystem::path ggmlModel;  // a float32 ggml model file (header and tensors)
  Ct2Weights weights = Ct2Weights::float32;
  uint32_t binaryVersion = 6;  // 1..6; below 4 only float32, int8 and int16 exist
  bool writeConfig = true;
  bool vocabularyAsText = false;  // vocabulary.txt instead of vocabulary.json
  bool writeVocabulary = true;
  // config.json; an unset list is written as the real converter would.
  std::optional<std::vector<int32_t>> suppressIds;       // default: none
  std::optional<std::vector<int32_t>> suppressIdsBegin;  // default: [220, eot]
  std::string omitTokenizerToken;                        // an added token left out of tokenizer.json
  int activation = 3;                                    // decoder/activation
};

// Throws std::runtime_error when the ggml file cannot be read or the options
// do not fit together.
void writeSyntheticCt2Directory(const std::filesystem::path& directory, const SyntheticCt2Options& options);

// A SyntheticWhisperOptions::adjust that makes the decoder's logits constant:
// the final layer norm's gain is zero, so its output is its bias u whatever
// the input, and the embedding rows of the given ids are set along u so that
// their logit is the given score at every step (all others stay near 0).
std::function<void(const std::string& name, std::vector<float>& values)> constantLogits(std::map<int32_t, float> scores,
                                                                                        int32_t nState);

}  // namespace velquarin::test
