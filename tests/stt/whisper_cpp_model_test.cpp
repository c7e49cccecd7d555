// The whisper.cpp engine on the real runtime with small random-weight models:
// loading, transcribing speech, abort, and files that are not models.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.h"
#include "stt/whisper_cpp_stt.h"
#include "support/bounded_run.h"
#include "support/log_capture.h"
#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"
#include "support/wav_reader.h"

namespace velquarin::stt {
namespace {

enum class Ending { Never, AtOnce };

// Models are written once per test program into one folder, removed at exit.
//
// A random model never predicts the end of the text, so each decode runs to the
// step limit, fails the repetition guard and retries at every fallback
// temperature. A model that ends at once instead steers the final layer norm
// towards the end-of-text embedding: after one text token (the first step may
// not end) it finishes, and every call, the warm-up included, decodes once.
std::filesystem::path sharedModel(const std::string& name, const char* header, std::int32_t ftype,
                                  Ending ending = Ending::AtOnce) {
  static test::TempDir folder;
  static std::map<std::string, std::filesystem::path> written;
  if (auto found = written.find(name); found != written.end()) return found->second;
  test::SyntheticWhisperOptions options;
  options.header = test::testDataDir() / header;
  options.ftype = ftype;
  options.nState = 64;
  options.nHead = 2;
  options.nAudioLayer = 1;
  options.nTextLayer = 1;
  // At most 12 decoder steps; 4 for a model that never ends, which takes them
  // at six temperatures and, in the warm-up, with five candidates each.
  options.nTextCtx = ending == Ending::AtOnce ? 32 : 16;
  if (ending == Ending::AtOnce) {
    const std::int32_t nVocab = test::syntheticWhisperHparams(options)[0];
    const std::size_t eot = nVocab == 51864 ? 50256 : 50257;
    const std::size_t state = 64;
    auto eotRow = std::make_shared<std::vector<float>>();
    options.adjust = [eot, state, eotRow](const std::string& tensor, std::vector<float>& values) {
      if (tensor == "decoder.token_embedding.weight") {
        eotRow->assign(values.begin() + eot * state, values.begin() + (eot + 1) * state);
      } else if (tensor == "decoder.ln.weight") {
        std::fill(values.begin(), values.end(), 0.05f);
      } else if (tensor == "decoder.ln.bias") {
        double norm = 0;
        for (float v : *eotRow) norm += v * v;
        const float scale = static_cast<float>(10.0 / std::sqrt(norm));
        for (std::size_t i = 0; i < state; ++i) values[i] = (*eotRow)[i] * scale;
      }
    };
  }
  const std::filesystem::path path = folder.path() / name;
  test::writeSyntheticWhisperModel(path, options);
  return written[name] = path;
}

EngineSetup processorSetup(const std::filesystem::path& model, std::string language = "en") {
  EngineSetup setup;
  setup.modelPath = model;
  setup.options.language = std::move(language);
  setup.gpuMode = 2;
  return setup;
}

// The real runtime on one thread: for models this small, more threads only
// wait for each other, and the tests share the machine with other builds.
int fullOnOneThread(whisper_context* context, whisper_full_params params, const float* samples, int count) {
  params.n_threads = 1;
  return whisper_full(context, params, samples, count);
}

WhisperRuntime testRuntime() {
  WhisperRuntime runtime = localWhisperRuntime();
  runtime.full = fullOnOneThread;
  return runtime;
}

// Logits where greedy and beam search part ways: " Hello" is a little likelier
// than " world" at first, but nothing is sure after " Hello" while "," is
// certain after " world"; then the end.
constexpr int32_t kHello = 2425, kWorld = 1002, kComma = 11, kEot = 50257;
void craftedLogits(whisper_context*, whisper_state*, const whisper_token_data* tokens, int n, float* logits, void*) {
  for (int i = 0; i < 51865; ++i) logits[i] = -1e9f;
  if (n == 0) {
    logits[kHello] = 0.0f;
    logits[kWorld] = -0.1f;
  } else if (n == 1 && tokens[0].id == kHello) {
    for (int32_t id = 6000; id < 6005; ++id) logits[id] = 0.0f;
  } else if (n == 1 && tokens[0].id == kWorld) {
    logits[kComma] = 0.0f;
  } else {
    logits[kEot] = 0.0f;
  }
}

int fullWithCraftedLogits(whisper_context* context, whisper_full_params params, const float* samples, int count) {
  params.logits_filter_callback = &craftedLogits;
  return fullOnOneThread(context, params, samples, count);
}

// Words in a row that are the same but for case and ASCII punctuation.
bool hasThreeEqualWordsInARow(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  for (size_t i = 2; i < words.size(); ++i) {
    if (!words[i].empty() && words[i] == words[i - 1] && words[i] == words[i - 2]) return true;
  }
  return false;
}

// The engine under test, reachable from the runtime stand-ins below.
WhisperCppStt* engineUnderTest = nullptr;
std::atomic<int> abortChecks{0};

bool countingAbort(void* engine) {
  // The engine's own callback, after asking for an abort at the first check,
  // as a stop from the GUI thread would while the decode runs.
  if (++abortChecks == 1) engineUnderTest->abort();
  return WhisperCppStt::abortRequested(engine);
}

// The real runtime, with the engine's abort callback watched on its way in.
WhisperRuntime abortingRuntime() {
  WhisperRuntime runtime = testRuntime();
  runtime.full = [](whisper_context* context, whisper_full_params params, const float* samples, int count) {
    if (params.abort_callback != nullptr) params.abort_callback = countingAbort;
    return fullOnOneThread(context, params, samples, count);
  };
  return runtime;
}

class WhisperCppModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQUARIN_TEST_DATA_FILE(jfk, "jfk.wav");
    VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
    speech = test::readWav(jfk).samples;
    ASSERT_GE(speech.size(), 16000u * 5);
    speech.resize(16000 * 5);
    model = sharedModel("ggml-tiny-random.bin", "header-ggml-tiny.bin", 0);
  }

  test::TempDir dir;
  test::LogCapture log;
  std::vector<float> speech;
  std::filesystem::path model;
};

TEST_F(WhisperCppModelTest, LoadsAndTranscribesAClipOfSpeech) {
  WhisperCppStt engine(testRuntime(), [] { return false; });
  engine.init(processorSetup(model));
  EXPECT_FALSE(engine.usesGpu());
  EXPECT_EQ(log.count({"LOG ", "whisperCppStt: model loaded file=ggml-tiny-random.bin gpu=no large=no loadMs="}), 1u);

  const SttResult result = engine.transcribe(speech.data(), speech.size());
  EXPECT_EQ(result.language, "en");
  EXPECT_EQ(result.confidence, 1.0);
  EXPECT_LT(result.logProb, 0.0f);
  EXPECT_GT(result.logProb, -10.0f);  // the segment has a duration to weigh by
  EXPECT_FALSE(result.text.empty());
  EXPECT_EQ(core::trimWhitespace(result.text), result.text);
  EXPECT_FALSE(hasThreeEqualWordsInARow(result.text)) << result.text;
  EXPECT_EQ(log.count({"LOG ", "whisperCppStt: transcribed samples=80000 audioMs=5000 runMs="}), 1u);
  EXPECT_EQ(log.count({"whisper_full failed"}), 0u);
}

TEST_F(WhisperCppModelTest, ADecodeThatNeverEndsStillGivesOneCollapsedLine) {
  // The case of every random-weight model: each decode runs to the step limit
  // and through every fallback temperature.
  const auto endless = sharedModel("ggml-endless.bin", "header-ggml-tiny.bin", 0, Ending::Never);
  WhisperCppStt engine(testRuntime(), [] { return false; });
  engine.init(processorSetup(endless));
  const SttResult result = engine.transcribe(speech.data(), speech.size());
  EXPECT_GT(result.logProb, -10.0f);
  EXPECT_LT(result.logProb, 0.0f);
  EXPECT_EQ(core::trimWhitespace(result.text), result.text);
  EXPECT_FALSE(hasThreeEqualWordsInARow(result.text)) << result.text;
  EXPECT_EQ(log.count({"transcribed samples=80000 audioMs=5000"}), 1u);
}

TEST_F(WhisperCppModelTest, AutoDetectAndAPromptRunOnAMultilingualModel) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-base.bin");
  const auto multilingual = sharedModel("ggml-base-q5_0.bin", "header-ggml-base.bin", 8);
  WhisperCppStt engine(testRuntime(), [] { return false; });
  EngineSetup setup = processorSetup(multilingual, "");
  setup.options.prompt = "Velquarin, Anselm Rotwick";
  engine.init(setup);
  const SttResult result = engine.transcribe(speech.data(), speech.size());
  EXPECT_EQ(result.language, "");  // the detected language is not reported
  EXPECT_GT(result.logProb, -10.0f);
  EXPECT_EQ(log.count({"transcribed samples=80000"}), 1u);
}

// A large model decodes with beam search, the others greedily: on logits
// where the two choose differently, the texts differ.
TEST_F(WhisperCppModelTest, ALargeModelDecodesWithBeamSearch) {
  const auto large = sharedModel("ggml-large-random.bin", "header-ggml-tiny.bin", 0);
  const auto small = dir.path() / "ggml-small-random.bin";
  std::filesystem::copy_file(large, small);
  WhisperRuntime runtime = testRuntime();
  runtime.full = fullWithCraftedLogits;

  WhisperCppStt beam(runtime, [] { return false; });
  beam.init(processorSetup(large));
  EXPECT_EQ(log.count({"model loaded file=ggml-large-random.bin gpu=no large=yes"}), 1u);
  const SttResult beamResult = beam.transcribe(speech.data(), 16000 * 2);
  EXPECT_EQ(beamResult.text, "world,");
  EXPECT_GT(beamResult.logProb, -10.0f);
  EXPECT_EQ(log.count({"transcribed samples=32000 audioMs=2000"}), 1u);

  WhisperCppStt greedy(runtime, [] { return false; });
  greedy.init(processorSetup(small));
  const SttResult greedyResult = greedy.transcribe(speech.data(), 16000 * 2);
  EXPECT_EQ(greedyResult.text.rfind("Hello", 0), 0u) << greedyResult.text;
}

TEST_F(WhisperCppModelTest, WithTheGpuAllowedTheModelStillLoadsOnTheProcessor) {
  WhisperCppStt automatic(testRuntime(), [] { return true; });
  EngineSetup setup = processorSetup(model);
  setup.gpuMode = 0;
  automatic.init(setup);
  EXPECT_FALSE(automatic.usesGpu());
  EXPECT_EQ(log.count({"WARN", "GPU init failed; falling back to CPU"}), 1u);
  EXPECT_EQ(log.count({"model loaded", "gpu=no"}), 1u);

  WhisperCppStt forced(testRuntime(), [] { return true; });
  setup.gpuMode = 1;
  try {
    forced.init(setup);
    FAIL() << "a forced GPU load succeeded without a GPU back end";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "whisper_init_from_file_with_params returned null");
  }
  EXPECT_FALSE(forced.usesGpu());
  EXPECT_EQ(forced.transcribe(speech.data(), speech.size()).text, "");
}

TEST_F(WhisperCppModelTest, AbortEndsARunningDecodeWithAnEmptyResult) {
  WhisperCppStt engine(abortingRuntime(), [] { return false; });
  engineUnderTest = &engine;
  engine.init(processorSetup(model));
  abortChecks = 0;
  const SttResult result = engine.transcribe(speech.data(), speech.size());
  engineUnderTest = nullptr;
  EXPECT_EQ(abortChecks.load(), 1);  // the runtime stopped at the first check
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.logProb, 0.0f);
  EXPECT_EQ(log.count({"LOG ", "whisperCppStt: transcribe aborted runMs="}), 1u);
  EXPECT_EQ(log.count({"whisper_full failed"}), 0u);
  EXPECT_EQ(log.count({"transcribed"}), 0u);

  // The next phrase runs normally: each call starts with the request cleared.
  abortChecks = -1000000;
  engineUnderTest = &engine;
  engine.transcribe(speech.data(), speech.size());
  engineUnderTest = nullptr;
  EXPECT_EQ(log.count({"transcribed samples=80000"}), 1u);
}

// A decoder step that fails inside the real runtime, as an allocation that
// runs out of memory or a broken kernel would.
enum class StepFailure { None, OutOfMemory, Exception };
StepFailure stepFailure = StepFailure::None;

void failingLogits(whisper_context*, whisper_state*, const whisper_token_data*, int, float*, void*) {
  if (stepFailure == StepFailure::OutOfMemory) throw std::bad_alloc();
  if (stepFailure == StepFailure::Exception) throw std::runtime_error("decoder scratch of 0 bytes");
}

int fullWithFailingStep(whisper_context* context, whisper_full_params params, const float* samples, int count) {
  params.logits_filter_callback = &failingLogits;
  return fullOnOneThread(context, params, samples, count);
}

// The runtime's own reason for a failed decode reaches the log line, not only
// its return code.
TEST_F(WhisperCppModelTest, AFailedDecodeLogsTheRuntimesReason) {
  struct Case {
    const char* name;
    StepFailure failure;
    const char* language;
    const char* line;
  } cases[] = {
      {"out of memory", StepFailure::OutOfMemory, "en",
       "whisperCppStt: whisper_full failed rc=-9 msg=whisper_full: out of memory"},
      {"exception", StepFailure::Exception, "en",
       "whisperCppStt: whisper_full failed rc=-9 msg=whisper_full: decoder scratch of 0 bytes"},
      {"unknown language", StepFailure::None, "xx",
       "whisperCppStt: whisper_full failed rc=-3 msg=whisper_full: unknown language 'xx'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperRuntime runtime = testRuntime();
    runtime.full = fullWithFailingStep;
    WhisperCppStt engine(runtime, [] { return false; });
    stepFailure = StepFailure::None;
    engine.init(processorSetup(model, c.language));
    stepFailure = c.failure;
    log.clear();
    EXPECT_EQ(engine.transcribe(speech.data(), speech.size()).text, "");
    stepFailure = StepFailure::None;
    EXPECT_EQ(log.count({"WARN", c.line}), 1u) << ::testing::PrintToString(log.lines());
  }
}

TEST_F(WhisperCppModelTest, FilesThatAreNotWholeModelsFailInit) {
  std::ifstream in(model, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto write = [&](const char* name, const std::string& content) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  std::string flipped = bytes;
  flipped[0] ^= 0x5a;  // magic
  const std::vector<std::filesystem::path> damaged = {
      write("truncated.bin", bytes.substr(0, bytes.size() / 2)),
      write("cut-in-the-header.bin", bytes.substr(0, 100)),
      write("empty.bin", ""),
      write("not-a-model.bin", "this is a text file, not a model\n"),
      write("bad-magic.bin", flipped),
      dir.path(),  // an empty model setting names the models folder itself
  };
  for (const auto& path : damaged) {
    WhisperCppStt engine(testRuntime(), [] { return false; });
    try {
      engine.init(processorSetup(path));
      ADD_FAILURE() << path << " loaded";
    } catch (const std::runtime_error& error) {
      // The runtime's own reason, with the file it is about.
      const std::string message = error.what();
      const std::string start = "whisper_init_from_file_with_params: failed to load model '" + path.string() + "': ";
      EXPECT_EQ(message.rfind(start, 0), 0u) << message;
      EXPECT_GT(message.size(), start.size()) << message;
    }
    EXPECT_EQ(engine.transcribe(speech.data(), speech.size()).text, "") << path;
  }
  EXPECT_EQ(log.count({"transcribed"}), 0u);
}

// A model path that names a named pipe or links to a device fails init at
// once, saying which file and what it is; the pipe never holds the start.
TEST_F(WhisperCppModelTest, AModelPathThatIsAPipeOrADeviceFailsInitAtOnceNamingIt) {
  const auto pipe = dir.path() / "ggml-pipe.bin";
  test::makeNamedPipe(pipe);
  const auto zero = dir.path() / "ggml-zero.bin";
  std::filesystem::create_symlink("/dev/zero", zero);
  for (const auto& [path, kind] : {std::pair{pipe, "a named pipe"}, std::pair{zero, "a device"}}) {
    SCOPED_TRACE(kind);
    const test::BoundedRun run = test::runBounded([&, path = path] {
      WhisperCppStt engine(testRuntime(), [] { return false; });
      try {
        engine.init(processorSetup(path));
      } catch (const std::runtime_error& error) {
        return std::string(error.what());
      }
      return std::string("loaded");
    });
    ASSERT_TRUE(run.finished) << run.why;
    EXPECT_EQ(run.text, "whisper_init_from_file_with_params: failed to load model '" + path.string() +
                            "': cannot read " + path.string() + ": it is " + kind + ", not a regular file");
  }
}

// A phrase's window runs up to 1500 encoder positions and its prompt takes
// the decoder's first positions: a model with fewer fails init and says which
// of its dimensions is short.
TEST_F(WhisperCppModelTest, AModelWithShorterContextsThanTheEngineDecodesFailsInit) {
  const struct {
    std::int32_t nAudioCtx, nTextCtx;
    const char* reason;
  } cases[] = {
      {255, 0, "this model has n_audio_ctx 255, but the engine encodes up to 1500 audio positions"},
      {1499, 0, "this model has n_audio_ctx 1499, but the engine encodes up to 1500 audio positions"},
      {0, 4, "n_text_ctx 4 is too small"},
      {0, 1, "n_text_ctx 1 is too small"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    test::SyntheticWhisperOptions options;
    options.header = test::testDataDir() / "header-ggml-tiny.bin";
    options.ftype = 1;
    options.nState = 64;
    options.nHead = 2;
    options.nAudioLayer = options.nTextLayer = 1;
    options.nAudioCtx = testCase.nAudioCtx;
    options.nTextCtx = testCase.nTextCtx;
    const auto path = dir.path() / "short-context.bin";
    test::writeSyntheticWhisperModel(path, options);
    WhisperCppStt engine(testRuntime(), [] { return false; });
    std::string message = "no error";
    try {
      engine.init(processorSetup(path));
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(testCase.reason), std::string::npos) << message;
    EXPECT_EQ(engine.transcribe(speech.data(), speech.size()).text, "");
  }
  EXPECT_EQ(log.count({"model loaded"}), 0u);
}

TEST_F(WhisperCppModelTest, ASecondInitSwitchesModels) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.en.bin");
  const auto english = sharedModel("ggml-tiny.en-q8_0.bin", "header-ggml-tiny.en.bin", 7);
  WhisperCppStt engine(testRuntime(), [] { return false; });
  engine.init(processorSetup(model));
  engine.init(processorSetup(english));
  EXPECT_EQ(log.count({"model loaded file=ggml-tiny.en-q8_0.bin"}), 1u);
  const SttResult result = engine.transcribe(speech.data(), speech.size());
  EXPECT_GT(result.logProb, -10.0f);
}

}  // namespace
}  // namespace velquarin::stt
