// Writes Whisper model files with random weights for tests and benchmarks.
//
// The header, mel filters and vocabulary come from a real model file without
// tensors (`header-ggml-<size>.bin` in the test data); every tensor is drawn at
// random with the shape and type a real file of that ftype has. The dimensions
// can be shrunk for tiny, fast test models. The weight scales are chosen so that
// greedy decoding gives varied tokens rather than one repeated token.
//
//   SyntheticWhisperOptions options;
//   options.header = testDataDir() / "header-ggml-tiny.bin";
//   options.nState = 64; options.nAudioLayer = 1; options.nTextLayer = 1;
//   writeSyntheticWhisperModel(dir / "tiny.bin", options);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velquarin::test {

struct SyntheticWhisperOptions {
  std::filesystem::path header;  // a tensorless model file: hparams, filters, vocabulary
  int32_t ftype = 1;             // 0 f32, 1 f16, 2 q4_0, 3 q4_1, 7 q8_0, 8 q5_0, 9 q5_1
  // Zero keeps the header's value.
  int32_t nState = 0;  // n_audio_state = n_text_state
  int32_t nHead = 0;   // n_audio_head = n_text_head
  int32_t nAudioLayer = 0;
  int32_t nTextLayer = 0;
  int32_t nAudioCtx = 0;  // encoder positions (1500 in real models)
  int32_t nTextCtx = 0;   // decoder positions (448 in real models)
  int32_t nMels = 0;      // 128 makes a large-v3 style file (filters are stretched)
  int32_t nVocab = 0;     // 51866 makes a large-v3 style vocabulary
  uint32_t seed = 1;
  // Called with each tensor's name and its values (f32, in file order) before
  // they are converted to the tensor's type; lets a test craft a model.
  std::function<void(const std::string& name, std::vector<float>& values)> adjust;
};

// Writes the model file; throws std::runtime_error when the header cannot be read.
void writeSyntheticWhisperModel(const std::filesystem::path& path, const SyntheticWhisperOptions& options);

// The file's dimensions after the options are applied (n_vocab, n_audio_ctx,
// n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
// n_text_head, n_text_layer, n_mels, ftype), as written into the header.
std::vector<int32_t> syntheticWhisperHparams(const SyntheticWhisperOptions& options);

// The tokens of a header file's vocabulary, by id, as the bytes they stand for.
std::vector<std::string> readWhisperVocabulary(const std::filesystem::path& header);

// Options for a small f32 model that ignores the audio and says `text` every
// time with full confidence, so that a test knows what the program will type.
// Its decoder maps each token of the script to the next one (the timestamps
// around the text and the end of text included), whatever the prompt holds
// before. The text is cut into vocabulary tokens by longest match; no token
// may come twice. Needs a multilingual header. Throws std::runtime_error when
// the text cannot be scripted.
SyntheticWhisperOptions scriptedWhisperOptions(const std::filesystem::path& header, const std::string& text);

// Encoding of f32 values into a ggml block type (0 f32, 1 f16, 2 q4_0, 3 q4_1,
// 6 q5_0, 7 q5_1, 8 q8_0); the count must be a multiple of 32 for the block types.
std::vector<uint8_t> encodeGgmlValues(int32_t ggmlType, const std::vector<float>& values);

}  // namespace velquarin::test
