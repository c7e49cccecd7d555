// A converted Whisper model directory (model.bin, config.json, vocabulary)
// loaded onto the runtime's own network: the variables are renamed, unfused
// (query/key/value and key/value rows) and converted into a WhisperModel, so
// the same encoder, decoder and kernels run it as run a ggml file.
//
// Weights are copied out of the file at load into types the kernels read as
// they are, so a loaded model takes about its file's bytes: float16 stays
// float16, int8 rows stay int8 with their float32 per-row scales, bfloat16
// becomes float16 where it fits; float32 and int16 become float32. Nothing
// refers to the file once the load returns.
#pragma once

#include "whisper/whisper_model.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velquarin::whisper {

// config.json; a missing key reads as an empty list.
struct Ct2WhisperConfig {
  std::vector<int32_t> suppressIds;       // forbidden every step (suppress_tokens -1)
  std::vector<int32_t> suppressIdsBegin;  // forbidden at the first generated step
  std::vector<int32_t> langIds;           // the language tokens
};

// Throws std::runtime_error on text that is not a JSON object of lists of ids.
Ct2WhisperConfig parseCt2WhisperConfig(std::string_view json);

// The vocabulary file: token strings (byte-level forms) by id.
struct Ct2Vocabulary {
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> ids;  // a duplicate keeps its first id

  // The id of a token; nothing for an unknown one (never a stand-in id).
  std::optional<int32_t> find(std::string_view token) const;
  static Ct2Vocabulary fromTokens(std::vector<std::string> tokens);
};

// vocabulary.json: an array of strings. Throws std::runtime_error.
Ct2Vocabulary parseCt2VocabularyJson(std::string_view json);
// vocabulary.txt: one token a line; CRs go only when every line has one.
Ct2Vocabulary parseCt2VocabularyText(std::string_view text);

// Weight bytes owned by a model, in 64-byte aligned blocks that never move,
// carved from large slabs. Each block is written before the next is asked for;
// once the last is written, filled() says so.
class WeightArena {
 public:
  WeightArena() = default;
  WeightArena(const WeightArena&) = delete;
  WeightArena& operator=(const WeightArena&) = delete;

  uint8_t* allocate(size_t bytes);
  // Every block asked for so far is written.
  void filled();
  size_t bytes() const { return bytes_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::vector<std::unique_ptr<uint8_t, Free>> blocks_;
  uint8_t* slabNext_ = nullptr;
  size_t slabLeft_ = 0;
  size_t slabSize_ = 0;
  size_t bytes_ = 0;
};

struct Ct2WhisperModel {
  WhisperModel network;  // hparams and weights; its ggml-only fields stay empty
  Ct2WhisperConfig config;
  Ct2Vocabulary vocabulary;
  int32_t sot = -1, eot = -1, noTimestamps = -1, noSpeech = -1;
  std::string weightType;  // as stored: "float32", "float16", "int8_float16", ...

  // The weight bytes the network's matrices point into.
  WeightArena weights;
};

// Null, with the reason in `error`, when a file is missing or damaged or the
// model is not a Whisper model this runtime can run.
std::unique_ptr<Ct2WhisperModel> loadCt2WhisperModel(const std::filesystem::path& directory, std::string& error);

}  // namespace velquarin::whisper
