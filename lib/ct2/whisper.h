// The CTranslate2 Whisper calls the second local engine makes, over the
// runtime's own network: a model from a converted directory, log-mel features
// in, generate (prompt as token strings, beam or greedy search, scores) and
// detect_language out. Names and semantics follow CTranslate2's, so the
// engine reads as it would against the real library; what that library does
// silently wrong for Whisper (an unknown prompt token turned into end-of-text)
// is an error here.
//
// It computes on the processor in single precision. Device::CUDA and a
// half-precision compute type are refused with CTranslate2's own errors, so
// an engine's GPU fallback takes its processor path.
//
//   ct2::Whisper model(dir, ct2::Device::CPU, ct2::ComputeType::FLOAT32);
//   ct2::StorageView features({1, 128, 3000}, values);
//   auto futures = model.generate(features, {{"<|startoftranscript|>", "<|en|>",
//                                             "<|transcribe|>", "<|notimestamps|>"}}, options);
//   ct2::WhisperGenerationResult result = futures[0].get();
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velquarin::whisper {
struct Ct2WhisperModel;
}  // namespace velquarin::whisper

namespace velquarin::compute {
class ThreadPool;
}  // namespace velquarin::compute

namespace velquarin::ct2 {

enum class Device { CPU, CUDA };
enum class ComputeType { DEFAULT, FLOAT32, FLOAT16 };

// A float32 tensor on the processor, row-major.
class StorageView {
 public:
  // Throws std::invalid_argument when the values do not fill the shape.
  StorageView(std::vector<std::int64_t> shape, std::vector<float> values, Device device = Device::CPU);
  const std::vector<std::int64_t>& shape() const { return shape_; }
  const float* data() const { return values_.data(); }

 private:
  std::vector<std::int64_t> shape_;
  std::vector<float> values_;
};

struct WhisperOptions {
  std::size_t beam_size = 5;
  float patience = 1.0f;
  float length_penalty = 1.0f;
  float repetition_penalty = 1.0f;
  std::size_t no_repeat_ngram_size = 0;
  std::size_t max_length = 448;
  std::size_t sampling_topk = 1;
  float sampling_temperature = 1.0f;
  std::size_t num_hypotheses = 1;
  bool return_scores = false;
  bool return_logits_vocab = false;
  bool return_no_speech_prob = false;
  std::size_t max_initial_timestamp_index = 50;
  bool suppress_blank = true;
  std::vector<int> suppress_tokens = {-1};  // -1 stands for the model's own list
};

struct WhisperGenerationResult {
  std::vector<std::vector<std::string>> sequences;  // vocabulary strings
  std::vector<std::vector<std::size_t>> sequences_ids;
  std::vector<float> scores;
  float no_speech_prob = 0.0f;
};

struct ReplicaPoolConfig {
  std::size_t num_threads_per_replica = 0;  // 0: OMP_NUM_THREADS, else min(4, cores)
};

// Time spent in the last generate, for benchmarks.
struct GenerationTiming {
  double encodeMs = 0.0;
  double promptMs = 0.0;   // the prompt's tokens before the first step
  double decodeMs = 0.0;   // the steps: the network and the search
  double networkMs = 0.0;  // of which the network's decoder
  int decodeSteps = 0;
};

class Whisper {
 public:
  // Loads the directory; throws std::runtime_error with the reason.
  Whisper(const std::string& model_path, Device device, ComputeType compute_type = ComputeType::DEFAULT,
          std::vector<int> device_indices = {0}, bool tensor_parallel = false, const ReplicaPoolConfig& config = {});
  ~Whisper();
  Whisper(const Whisper&) = delete;
  Whisper& operator=(const Whisper&) = delete;

  // One future per batch row; an error (features shape, prompt, options) is
  // stored in every future and thrown by get().
  std::vector<std::future<WhisperGenerationResult>> generate(const StorageView& features,
                                                             const std::vector<std::vector<std::string>>& prompts,
                                                             const WhisperOptions& options = {});
  std::vector<std::future<WhisperGenerationResult>> generate(const StorageView& features,
                                                             const std::vector<std::vector<std::size_t>>& prompts,
                                                             const WhisperOptions& options = {});

  // Per batch row, the language tokens with their probabilities, most likely first.
  std::vector<std::future<std::vector<std::pair<std::string, float>>>> detect_language(const StorageView& features);

  bool is_multilingual() const;
  std::size_t n_mels() const;
  // Encoder and decoder positions: the longest window and prompt plus tokens it takes.
  std::size_t n_audio_ctx() const;
  std::size_t n_text_ctx() const;
  std::size_t num_languages() const;
  std::size_t num_threads() const;
  GenerationTiming last_timing() const;

 private:
  WhisperGenerationResult generateOne(const float* features, std::int64_t frames,
                                      const std::vector<std::size_t>& prompt, const WhisperOptions& options);
  std::vector<std::pair<std::string, float>> detectOne(const float* features, std::int64_t frames);
  std::vector<std::size_t> promptIds(const std::vector<std::string>& tokens) const;
  void checkFeatures(const StorageView& features, std::size_t rows) const;

  std::unique_ptr<whisper::Ct2WhisperModel> model_;
  std::unique_ptr<compute::ThreadPool> pool_;
  mutable std::mutex mutex_;  // one generation at a time, as one replica runs
  GenerationTiming timing_;
};

}  // namespace velquarin::ct2
