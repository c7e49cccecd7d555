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
#include <optional>
#include <string>
#include <vector>

namespace velquarin::test {

enum class Ct2Weights { float32, float16, bfloat16, int8, int8Float16, int16 };

struct SyntheticCt2Options {
  std::filesystem::path ggmlModel;  // a float32 ggml model file (header and tensors)
  Ct2Weights weights = Ct2Weights::float32;
  uint32_t binaryVersion = 6;       // 1..6; below 4 only float32, int8 and int16 exist
  bool writeConfig = true;
  bool vocabularyAsText = false;    // vocabulary.txt instead of vocabulary.json
  bool writeVocabulary = true;
  // config.json; an unset list is written as the real converter would.
  std::optional<std::vector<int32_t>> suppressIds;       // default: none
  std::optional<std::vector<int32_t>> suppressIdsBegin;  // default: [220, eot]
  std::string omitTokenizerToken;   // an added token left out of tokenizer.json
  int activation = 3;               // decoder/activation
};

// Throws std::runtime_error when the ggml file cannot be read or the options
// do not fit together.
void writeSyntheticCt2Directory(const std::filesystem::path& directory, const SyntheticCt2Options& options);

// The token strings of the model's vocabulary (byte-level forms, specials,
// timestamps), as vocabulary.json holds them, for a ggml file's vocabulary.
std::vector<std::string> ct2VocabularyTokens(const std::filesystem::path& ggmlModel);

}  // namespace velquarin::test
