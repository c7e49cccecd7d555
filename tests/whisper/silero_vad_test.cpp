/*
 * Tests the voice activity detector through the runtime's C interface. It checks that both model
 * files load and agree with published and numpy-computed probabilities on jfk.wav, and that
 * streamed and whole-clip scoring match. It also covers the padding of a short last chunk, failure
 * on non-finite samples without disturbing state, argument checks, and logging. VadContext holds a
 * context for one test's scope, streamProbabilities feeds a clip 512 samples per call so the
 * recurrent state carries across chunks, and RuntimeLog collects log lines while it lives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/test_data.h"
#include "support/wav_reader.h"
#include "whisper/whisper.h"

namespace {

// ctx stays null when loading fails, so tests check it before use; the destructor still passes a
// null ctx to whisper_vad_free, which InvalidArgumentsAndEmptyInput shows is accepted.
struct VadContext {
  whisper_vad_context* ctx = nullptr;
  explicit VadContext(const std::filesystem::path& path) {
    auto params = whisper_vad_default_context_params();
    params.n_threads = 1;
    ctx = whisper_vad_init_from_file_with_params(path.c_str(), params);
  }
  ~VadContext() { whisper_vad_free(ctx); }
};

// Each call scores one chunk, so exactly one probability is expected per call. The last chunk may
// be shorter than 512, and the state continues from whatever the context held before, so callers
// pass a fresh or reset context.
std::vector<float> streamProbabilities(whisper_vad_context* ctx, const std::vector<float>& samples) {
  std::vector<float> probs;
  for (std::size_t at = 0; at < samples.size(); at += 512) {
    const int n = static_cast<int>(std::min<std::size_t>(512, samples.size() - at));
    EXPECT_TRUE(whisper_vad_detect_speech_no_reset(ctx, samples.data() + at, n));
    EXPECT_EQ(whisper_vad_n_probs(ctx), 1);
    probs.push_back(whisper_vad_probs(ctx)[0]);
  }
  return probs;
}

// Pins the default context parameters the other tests start from before overriding n_threads.
TEST(SileroVad, DefaultContextParams) {
  const auto params = whisper_vad_default_context_params();
  EXPECT_EQ(params.n_threads, 4);
  EXPECT_FALSE(params.use_gpu);
  EXPECT_EQ(params.gpu_device, 0);
}

// The published model's first values on jfk.wav, streamed one frame per call.
TEST(SileroVad, AgreesWithPublishedProbabilitiesOnJfk) {
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  VELQUARIN_TEST_DATA_FILE(v5Path, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(v6Path, "ggml-silero-v6.2.0.bin");
  const auto wav = velquarin::test::readWav(wavPath);
  ASSERT_EQ(wav.samples.size(), 176000u);

  VadContext v5(v5Path);
  ASSERT_NE(v5.ctx, nullptr);
  const auto p5 = streamProbabilities(v5.ctx, wav.samples);
  // 176000 samples make 343 whole chunks of 512 and one of 384, hence 344 probabilities.
  ASSERT_EQ(p5.size(), 344u);
  const float published5[] = {0.0120f, 0.0106f, 0.1346f};
  for (std::size_t i = 0; i < std::size(published5); ++i) EXPECT_NEAR(p5[i], published5[i], 0.02) << "frame " << i;

  VadContext v6(v6Path);
  ASSERT_NE(v6.ctx, nullptr);
  const auto p6 = streamProbabilities(v6.ctx, wav.samples);
  const float published6[] = {0.0017f, 0.0831f, 0.3079f, 0.1355f, 0.0836f, 0.0440f,
                              0.0581f, 0.0592f, 0.0363f, 0.0441f, 0.3216f, 0.9400f};
  for (std::size_t i = 0; i < std::size(published6); ++i) EXPECT_NEAR(p6[i], published6[i], 0.05) << "frame " << i;
  // Spot checks in the middle and at the last, partial chunk, then statistics over the whole clip:
  // mean probability and the count at or above 0.5.
  EXPECT_NEAR(p6[100], 0.0233f, 0.05);
  EXPECT_NEAR(p6[343], 0.6777f, 0.05);
  int speech = 0;
  double sum = 0;
  for (float p : p6) {
    speech += p >= 0.5f;
    sum += p;
  }
  EXPECT_NEAR(sum / 344.0, 0.685, 0.02);
  EXPECT_NEAR(speech, 232, 4);
}

}  // namespace

namespace {

// Collects the runtime's log lines while it exists.
class RuntimeLog {
 public:
  // The callback casts the registered pointer back to this object, so it must not outlive the
  // registration; the destructor clears the callback.
  RuntimeLog() { whisper_log_set(&RuntimeLog::collect, this); }
  ~RuntimeLog() { whisper_log_set(nullptr, nullptr); }
  int count(ggml_log_level level) const {
    int n = 0;
    for (const auto& [l, text] : lines) n += l == level;
    return n;
  }
  std::vector<std::pair<ggml_log_level, std::string>> lines;

 private:
  static void collect(ggml_log_level level, const char* text, void* self) {
    static_cast<RuntimeLog*>(self)->lines.emplace_back(level, text);
  }
};

std::vector<float> jfkSamples() { return velquarin::test::readWav(velquarin::test::testDataDir() / "jfk.wav").samples; }

TEST(SileroVad, MatchesNumpyReferenceOnFirstFrames) {
  VELQUARIN_REQUIRE_NUMPY(py);
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  for (const char* model : {"ggml-silero-v5.1.2.bin", "ggml-silero-v6.2.0.bin"}) {
    VELQUARIN_TEST_DATA_FILE(modelPath, model);
    constexpr int kFrames = 40;
    // The script prints one probability per frame; the paths are wrapped in single quotes for the
    // shell that popen runs.
    const std::string script = std::string(VELQUARIN_SOURCE_DIR) + "/tests/whisper/silero_reference.py";
    const std::string command = "'" + py + "' '" + script + "' '" + modelPath.string() + "' '" + wavPath.string() +
                                "' " + std::to_string(kFrames);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<double> reference;
    double value = 0;
    while (std::fscanf(pipe, "%lf", &value) == 1) reference.push_back(value);
    ASSERT_EQ(pclose(pipe), 0) << command;
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(kFrames));

    VadContext vad(modelPath);
    ASSERT_NE(vad.ctx, nullptr);
    auto samples = jfkSamples();
    // Truncating to kFrames * 512 samples makes streaming yield exactly one probability per
    // reference value.
    samples.resize(kFrames * 512);
    const auto probs = streamProbabilities(vad.ctx, samples);
    // The reference takes the STFT through the file's f16 basis, the runtime
    // through an exact FFT; v6 is the more sensitive of the two to that.
    for (int i = 0; i < kFrames; ++i) EXPECT_NEAR(probs[i], reference[i], 5e-3) << model << " frame " << i;
  }
}

TEST(SileroVad, StreamingEqualsWholeClipAndResetRestoresFreshState) {
  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  const auto samples = jfkSamples();
  VadContext vad(modelPath);
  ASSERT_NE(vad.ctx, nullptr);

  // The whole-clip call returns all 344 probabilities at once.
  ASSERT_TRUE(whisper_vad_detect_speech(vad.ctx, samples.data(), static_cast<int>(samples.size())));
  ASSERT_EQ(whisper_vad_n_probs(vad.ctx), 344);
  const std::vector<float> whole(whisper_vad_probs(vad.ctx), whisper_vad_probs(vad.ctx) + 344);

  // Continuing from the state the whole-clip call left would differ; a reset
  // returns to the fresh state, so the stream matches exactly.
  whisper_vad_reset_state(vad.ctx);
  const auto streamed = streamProbabilities(vad.ctx, samples);
  ASSERT_EQ(streamed.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(streamed[i], whole[i]) << "frame " << i;

  // The whole-clip call resets by itself; a split at a chunk boundary changes nothing.
  ASSERT_TRUE(whisper_vad_detect_speech(vad.ctx, samples.data(), 512 * 100));
  ASSERT_TRUE(whisper_vad_detect_speech_no_reset(vad.ctx, samples.data() + 512 * 100,
                                                 static_cast<int>(samples.size()) - 512 * 100));
  ASSERT_EQ(whisper_vad_n_probs(vad.ctx), 244);
  for (int i = 0; i < 244; ++i) ASSERT_EQ(whisper_vad_probs(vad.ctx)[i], whole[100 + i]);

  // A second context, fresh from the file, agrees with the reset one.
  VadContext fresh(modelPath);
  // A context straight from the file needs no reset to match the first 20 frames.
  ASSERT_TRUE(whisper_vad_detect_speech_no_reset(fresh.ctx, samples.data(), 512 * 20));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(whisper_vad_probs(fresh.ctx)[i], whole[i]);
}

TEST(SileroVad, ShortLastChunkIsZeroPadded) {
  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  const auto samples = jfkSamples();
  VadContext vad(modelPath);
  // The offset lies on a chunk boundary. 1000 samples make a chunk of 512 and one of 488, so two
  // probabilities.
  const std::size_t offset = 512 * 30;
  ASSERT_TRUE(whisper_vad_detect_speech(vad.ctx, samples.data() + offset, 1000));
  ASSERT_EQ(whisper_vad_n_probs(vad.ctx), 2);
  const float second = whisper_vad_probs(vad.ctx)[1];

  std::vector<float> padded(samples.begin() + offset, samples.begin() + offset + 1000);
  // Padding the 488-sample chunk to 512 with zeros must give the same second probability, bit for
  // bit.
  padded.resize(1024, 0.0f);
  ASSERT_TRUE(whisper_vad_detect_speech(vad.ctx, padded.data(), 1024));
  EXPECT_EQ(whisper_vad_probs(vad.ctx)[1], second);
}

TEST(SileroVad, UnscorableChunkFailsAndLeavesTheStateAlone) {
  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  const auto samples = jfkSamples();
  VadContext vad(modelPath);
  // Reference probabilities for the first 40 chunks, scored from a fresh state.
  ASSERT_TRUE(whisper_vad_detect_speech(vad.ctx, samples.data(), 512 * 40));
  const std::vector<float> clean(whisper_vad_probs(vad.ctx), whisper_vad_probs(vad.ctx) + 40);

  whisper_vad_reset_state(vad.ctx);
  ASSERT_TRUE(whisper_vad_detect_speech_no_reset(vad.ctx, samples.data(), 512 * 20));
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> broken(samples.begin() + 512 * 20, samples.begin() + 512 * 21);
    // A copy of chunk 21 with one non-finite sample; NaN and infinity are each tried in turn.
    broken[100] = bad;
    RuntimeLog log;
    EXPECT_FALSE(whisper_vad_detect_speech_no_reset(vad.ctx, broken.data(), 512));
    // Each failed call must log exactly one error line.
    EXPECT_EQ(log.count(GGML_LOG_LEVEL_ERROR), 1);
  }
  // Continuing from chunk 21 reproduces the clean frames 20 to 39, so neither failed call advanced
  // the recurrent state.
  ASSERT_TRUE(whisper_vad_detect_speech_no_reset(vad.ctx, samples.data() + 512 * 20, 512 * 20));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(whisper_vad_probs(vad.ctx)[i], clean[20 + i]) << "frame " << 20 + i;
}

// With a null context, the calls return false, 0 or null, and reset and free do nothing.
TEST(SileroVad, InvalidArgumentsAndEmptyInput) {
  EXPECT_FALSE(whisper_vad_detect_speech_no_reset(nullptr, nullptr, 0));
  EXPECT_FALSE(whisper_vad_detect_speech(nullptr, nullptr, 0));
  EXPECT_EQ(whisper_vad_n_probs(nullptr), 0);
  EXPECT_EQ(whisper_vad_probs(nullptr), nullptr);
  whisper_vad_reset_state(nullptr);
  whisper_vad_free(nullptr);
  EXPECT_EQ(whisper_vad_init_from_file_with_params(nullptr, whisper_vad_default_context_params()), nullptr);

  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  VadContext vad(modelPath);
  // Null data fails for a positive or negative count. Zero samples succeed with no probabilities
  // even when the data is null.
  EXPECT_FALSE(whisper_vad_detect_speech_no_reset(vad.ctx, nullptr, 512));
  EXPECT_FALSE(whisper_vad_detect_speech_no_reset(vad.ctx, nullptr, -1));
  EXPECT_TRUE(whisper_vad_detect_speech_no_reset(vad.ctx, nullptr, 0));
  EXPECT_EQ(whisper_vad_n_probs(vad.ctx), 0);
}

// Processing 1000 zero samples with a callback installed must produce at least four info lines,
// one of which starts with the call's own name and the sample count; rfind at position 0 tests
// that prefix.
TEST(SileroVad, SilentUnlessACallbackIsInstalled) {
  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  std::vector<float> silence(1000, 0.0f);
  VadContext vad(modelPath);
  {
    RuntimeLog log;
    ASSERT_TRUE(whisper_vad_detect_speech_no_reset(vad.ctx, silence.data(), 1000));
    EXPECT_GE(log.count(GGML_LOG_LEVEL_INFO), 4);
    bool named = false;
    for (const auto& [level, text] : log.lines) {
      named |= text.rfind("whisper_vad_detect_speech_no_reset: detecting speech in 1000 samples\n", 0) == 0;
    }
    EXPECT_TRUE(named);
  }
  // After removal nothing reaches the old callback (it would touch a dead object).
  ASSERT_TRUE(whisper_vad_detect_speech_no_reset(vad.ctx, silence.data(), 1000));
}

}  // namespace
