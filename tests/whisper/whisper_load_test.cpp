// Loading: every model size, vocabulary and weight type loads; a damaged,
// truncated or inconsistent file gives a null context and a log line.
#include "support/test_data.h"
#include "support/wav_reader.h"
#include "whisper/whisper_full.h"
#include "whisper/whisper_internal.h"
#include "whisper_test_models.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace velquarin::whisper {
namespace {

using test::TempDir;
using test::WhisperContext;

// Collects the runtime's log lines while it exists.
class RuntimeLog {
 public:
  // Registers this object as the runtime's log sink and passes `this` back as the callback's data
  // pointer, so the object must outlive every load it watches; the destructor unregisters it with
  // nulls.
  RuntimeLog() { whisper_log_set(&RuntimeLog::callback, this); }
  ~RuntimeLog() { whisper_log_set(nullptr, nullptr); }
  // Counts matching lines, not matches: a line holding the piece twice adds one, and an empty
  // piece matches every line.
  size_t count(const std::string& piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // The comparison's bool adds 0 or 1 to the count.
    for (const auto& line : lines_) n += line.find(piece) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  // The level is ignored, so lines of every level are kept, each copied into its own string under
  // the same mutex that count and clear take.
  static void callback(ggml_log_level, const char* text, void* data) {
    auto* self = static_cast<RuntimeLog*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Reads the whole file as raw bytes; a missing file gives an empty vector because the failed
// stream yields no characters.
std::vector<char> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The trunc flag makes a shorter damaged copy fully replace a longer one written earlier to the
// same path.
void writeBytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the value's four bytes in host byte order at byte offset `at`; there is no bounds check,
// so `at + 4` must not exceed the size.
void putInt(std::vector<char>& bytes, size_t at, int32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// For each header, the ".en" test picks the expected ids: English-only gives eot 50256 and beg
// 50363, multilingual one more of each. One second of zero samples must decode cleanly into no
// segments.
TEST(WhisperLoad, EveryShippedHeaderLoadsAndTranscribesToNothing) {
  for (const char* name : {"header-ggml-tiny.bin", "header-ggml-tiny.en.bin", "header-ggml-base.bin",
                           "header-ggml-small.bin", "header-ggml-medium.bin", "header-ggml-large.bin"}) {
    SCOPED_TRACE(name);
    VELQUARIN_TEST_DATA_FILE(path, name);
    WhisperContext c(path);
    ASSERT_NE(c.ctx, nullptr);
    const bool english = std::strstr(name, ".en") != nullptr;
    EXPECT_EQ(whisper_is_multilingual(c.ctx), english ? 0 : 1);
    EXPECT_EQ(whisper_token_eot(c.ctx), english ? 50256 : 50257);
    EXPECT_EQ(whisper_token_beg(c.ctx), english ? 50363 : 50364);
    EXPECT_STREQ(whisper_token_to_str(c.ctx, whisper_n_vocab(c.ctx) - 1), "[_TT_1500]");
    std::vector<float> silence(16000, 0.0f);
    auto p = test::quickParams();
    EXPECT_EQ(whisper_full(c.ctx, p, silence.data(), static_cast<int>(silence.size())), 0);
    EXPECT_EQ(whisper_full_n_segments(c.ctx), 0);
  }
}

// Zero nTextLayer keeps the two layers from tinyWhisperOptions (see the if below); zero nMels and
// nVocab are passed to the generator as they stand.
TEST(WhisperLoad, EveryWeightTypeAndLargeV3ShapesLoadAndTranscribe) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  TempDir dir;
  auto audio = test::readWav(wav).samples;
  // Keeping 8000 samples shortens each decode; resize pads with zeros if the recording is shorter.
  audio.resize(8000);
  // The forward pass of each type is checked against NumPy elsewhere; here
  // each loads through the C API, and the new shapes also transcribe.
  struct Case {
    const char* name;
    int32_t ftype, nMels, nVocab, nTextLayer;
    bool transcribe;
  } cases[] = {
      {"f32", 0, 0, 0, 0, false},
      {"f16", 1, 0, 0, 0, true},
      {"q4_0", 2, 0, 0, 0, false},
      {"q4_1", 3, 0, 0, 0, false},
      {"q8_0", 7, 0, 0, 0, false},
      {"q5_0", 8, 0, 0, 0, false},
      {"q5_1", 9, 0, 0, 0, false},
      {"large-v3 (128 mels, 51866 ids)", 8, 128, 51866, 0, true},
      {"large-v3-turbo (fewer text layers)", 1, 128, 51866, 1, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto options = test::tinyWhisperOptions("header-ggml-tiny.bin", testCase.ftype);
    options.nMels = testCase.nMels;
    options.nVocab = testCase.nVocab;
    if (testCase.nTextLayer > 0) options.nTextLayer = testCase.nTextLayer;
    // Every case rewrites the same path; the context from the previous iteration is already freed
    // at the end of its loop body.
    const auto path = dir.path() / "model.bin";
    test::writeSyntheticWhisperModel(path, options);
    WhisperContext c(path);
    ASSERT_NE(c.ctx, nullptr);
    // With 51866 ids the timestamp-begin token moves to 50365, one past the multilingual header's
    // 50364, and language index 99 names the yue token.
    if (testCase.nVocab == 51866) {
      EXPECT_EQ(whisper_token_beg(c.ctx), 50365);
      EXPECT_STREQ(whisper_token_to_str(c.ctx, whisper_token_lang(c.ctx, 99)), "[_LANG_yue]");
    }
    if (!testCase.transcribe) continue;
    auto p = test::quickParams();
    p.language = nullptr;
    ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
    // quickParams sets single_segment, so a run that produces text gives exactly one segment.
    EXPECT_EQ(whisper_full_n_segments(c.ctx), 1);
  }
}

// Re-downloading a model over the one in use cuts the file, then rewrites it.
// The loaded weights must not depend on the file: the next decodes give the
// same text, for a block type and for f16 (whose encoder reads it too).
TEST(WhisperLoad, DecodesStayIntactWhenTheFileIsCutAfterLoading) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  TempDir dir;
  auto audio = test::readWav(wav).samples;
  audio.resize(8000);
  // As in the table above, 1 is f16 and 8 is q5_0.
  for (int32_t ftype : {1, 8}) {
    SCOPED_TRACE("ftype " + std::to_string(ftype));
    const auto path = dir.path() / "model.bin";
    test::writeSyntheticWhisperModel(path, test::tinyWhisperOptions("header-ggml-tiny.bin", ftype));
    WhisperContext c(path);
    ASSERT_NE(c.ctx, nullptr);
    // The lambda returns an empty string unless there is exactly one segment, so the non-empty
    // check on `before` also checks the segment count.
    auto transcribe = [&] {
      auto p = test::quickParams();
      p.language = "en";
      EXPECT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
      return whisper_full_n_segments(c.ctx) == 1 ? std::string(whisper_full_get_segment_text(c.ctx, 0)) : "";
    };
    const std::string before = transcribe();
    ASSERT_FALSE(before.empty());
    // The file is cut on disk while the context is still live: first to a 4096-byte prefix, then
    // to nothing.
    std::filesystem::resize_file(path, 4096);
    EXPECT_EQ(transcribe(), before);
    std::filesystem::resize_file(path, 0);
    EXPECT_EQ(transcribe(), before);
  }
}

TEST(WhisperLoad, DamagedFilesGiveNullAndALogLine) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  TempDir dir;
  const auto good = dir.path() / "good.bin";
  auto options = test::tinyWhisperOptions("header-ggml-tiny.bin", 8);
  options.nAudioLayer = 2;
  options.nTextLayer = 1;
  test::writeSyntheticWhisperModel(good, options);
  const std::vector<char> bytes = readBytes(good);
  // Byte offsets in the good file: `filters` is where the mel filter values start, and
  // `vocabulary` lies past 80 × 201 four-byte values, 56 + 64320 = 64376, where the huge-count
  // case writes the vocabulary count.
  const size_t filters = 56, vocabulary = filters + 80 * 201 * 4;
  const size_t firstTensor = readBytes(header).size();  // the header file ends where the tensors start
  // Guarantees that the cases addressed from `firstTensor` land inside the file.
  ASSERT_LT(firstTensor, bytes.size());

  // Each damage lambda edits its own copy of the good bytes; the fixed offsets it writes to are
  // the header fields named by the case labels.
  struct Case {
    const char* name;
    std::function<void(std::vector<char>&)> damage;
  } cases[] = {
      {"empty", [](std::vector<char>& b) { b.clear(); }},
      {"bad magic", [](std::vector<char>& b) { b[0] = 'X'; }},
      {"cut in the hparams", [](std::vector<char>& b) { b.resize(20); }},
      {"cut in the filters", [&](std::vector<char>& b) { b.resize(filters + 1000); }},
      {"cut in the vocabulary", [&](std::vector<char>& b) { b.resize(vocabulary + 5000); }},
      {"cut in a tensor header", [&](std::vector<char>& b) { b.resize(firstTensor + 6); }},
      {"cut in tensor data", [&](std::vector<char>& b) { b.resize(b.size() - 7); }},
      {"cut in half", [](std::vector<char>& b) { b.resize(b.size() / 2); }},
      {"unsupported ftype", [](std::vector<char>& b) { putInt(b, 44, 4); }},
      {"k-quant ftype", [](std::vector<char>& b) { putInt(b, 44, 12); }},
      {"negative dimension", [](std::vector<char>& b) { putInt(b, 12, -64); }},
      {"text and audio width differ", [](std::vector<char>& b) { putInt(b, 28, 32); }},
      {"more layers than tensors", [](std::vector<char>& b) { putInt(b, 36, 2); }},
      {"fewer layers than tensors", [](std::vector<char>& b) { putInt(b, 20, 1); }},
      {"filters for another mel count", [](std::vector<char>& b) { putInt(b, 48, 81); }},
      {"huge vocabulary count", [&](std::vector<char>& b) { putInt(b, vocabulary, 0x7fffffff); }},
      {"unknown tensor type", [&](std::vector<char>& b) { putInt(b, firstTensor + 8, 5); }},
      {"wrong shape", [&](std::vector<char>& b) { putInt(b, firstTensor + 12, 63); }},
      {"unknown tensor name",
       [&](std::vector<char>& b) {
         // The name is searched for as raw bytes; changing one character keeps its length, so
         // every later offset stays valid.
         const std::string name = "encoder.positional_embedding";
         auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
         // If the name is absent, the assertion returns from the lambda early and the case fails.
         ASSERT_NE(at, b.end());
         *(at + 3) = 'X';
       }},
      {"a tensor twice",
       [&](std::vector<char>& b) {
         // Repeat the last tensor (decoder.ln.bias: 5 ints, 15-byte name, 64 floats).
         const size_t last = 5 * 4 + 15 + 64 * 4;
         // `last` is 20 + 15 + 256 = 291 bytes. The tail is copied first because
         // std::vector::insert may not take iterators into the vector being grown.
         std::vector<char> tail(b.end() - static_cast<std::ptrdiff_t>(last), b.end());
         b.insert(b.end(), tail.begin(), tail.end());
       }},
  };
  // One log serves all the cases; clearing it before each load makes every count cover that load
  // alone.
  RuntimeLog log;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::vector<char> damaged = bytes;
    testCase.damage(damaged);
    const auto path = dir.path() / "damaged.bin";
    // The same path is overwritten each time, for example by the half-length file after the file
    // cut by only seven bytes.
    writeBytes(path, damaged);
    log.clear();
    WhisperContext c(path);
    EXPECT_EQ(c.ctx, nullptr);
    // Exactly one line is expected, so a load that fails but logs the message twice also fails the
    // test.
    EXPECT_EQ(log.count("failed to load model"), 1u);
  }
  // A path that does not exist and a directory both take the same failure path.
  for (const auto& path : {dir.path() / "missing.bin", dir.path()}) {
    log.clear();
    WhisperContext c(path);
    EXPECT_EQ(c.ctx, nullptr);
    EXPECT_EQ(log.count("failed to load model"), 1u);
  }
  // The undamaged file still loads, so each failure above comes from its damage and not from the
  // generator options.
  WhisperContext intact(good);
  EXPECT_NE(intact.ctx, nullptr);
  // A null context gives -1 instead of being dereferenced.
  EXPECT_EQ(whisper_full(nullptr, test::quickParams(), nullptr, 0), -1);
}

// The decoder's positional table has n_text_ctx rows: a context that cannot
// hold the longest fixed prompt and one token is refused, and on a short one
// an initial prompt is cut so that the prompt decode stays inside the table.
TEST(WhisperLoad, TheTextContextHoldsThePromptAndOneToken) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  TempDir dir;
  RuntimeLog log;
  const std::vector<float> silence(8000, 0.0f);
  // Sizes 1 to 4 are refused and 5 to 9 load, so the longest fixed prompt plus one token needs
  // five rows.
  for (int32_t nTextCtx = 1; nTextCtx <= 9; ++nTextCtx) {
    SCOPED_TRACE(nTextCtx);
    auto options = test::tinyWhisperOptions();
    // The chained assignment sets both layer counts to 1.
    options.nAudioLayer = options.nTextLayer = 1;
    options.nTextCtx = nTextCtx;
    // Each size gets its own file name, so no context is built from a file written for another
    // size.
    const auto path = dir.path() / ("ctx" + std::to_string(nTextCtx) + ".bin");
    test::writeSyntheticWhisperModel(path, options);
    log.clear();
    WhisperContext c(path);
    if (nTextCtx < 5) {
      EXPECT_EQ(c.ctx, nullptr);
      EXPECT_EQ(log.count("n_text_ctx " + std::to_string(nTextCtx) + " is too small"), 1u);
      continue;
    }
    ASSERT_NE(c.ctx, nullptr);
    // The cast makes both list elements const char*, so the initializer list can deduce one
    // element type.
    for (const char* prompt : {static_cast<const char*>(nullptr), "one two three four five six seven eight"}) {
      for (bool noTimestamps : {true, false}) {
        auto p = test::quickParams();
        p.language = "en";
        p.no_timestamps = noTimestamps;
        p.initial_prompt = prompt;
        EXPECT_EQ(whisper_full(c.ctx, p, silence.data(), static_cast<int>(silence.size())), 0);
        // lastPrompt holds the prompt tokens of the most recent decode; one free row must remain
        // for the next token.
        const auto& sent = c.ctx->recognizer.lastPrompt;
        EXPECT_LE(sent.size() + 1, static_cast<size_t>(nTextCtx));
        const WhisperVocab& vocab = c.ctx->recognizer.model->vocab;
        // The last prompt token is no-timestamps when timestamps are off and the transcribe token
        // otherwise, so any cutting of the initial prompt leaves this fixed tail in place.
        EXPECT_EQ(sent.back(), noTimestamps ? vocab.noTimestamps : vocab.transcribe);
      }
    }
  }
}

}  // namespace
}  // namespace velquarin::whisper
