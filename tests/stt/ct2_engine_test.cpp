// The CTranslate2 engine on synthetic model folders: init's checks and GPU
// fallback, and transcription through models whose logits are crafted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stt/ct2_stt.h"
#include "support/bounded_run.h"
#include "support/log_capture.h"
#include "support/synthetic_ct2_model.h"
#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"

namespace velquarin::stt {
namespace {

// Builds tiny Whisper models in the ggml format from one shared header file, turns each into a
// CTranslate2 model folder once per suite, and drives Ct2Stt through them. The shared folders live
// in one suite-wide temporary directory, and tests that damage a model first copy its folder so
// the shared ones stay intact. The models' logits are fixed through constantLogits, so the decoded
// text is known in advance: "hello" yields one token then end-of-text, and "silent" ends at once.
// Init errors are compared word for word, and a failed init must leave the engine with no model.
// kEot and kHello are the token ids the crafted logits score.
constexpr int32_t kEot = 50257, kHello = 15947;  // "Hello"

class Ct2EngineTest : public ::testing::Test {
 protected:
  // "hello" suppresses end-of-text at the first step, so kHello (20) wins there over the higher
  // kEot (30); from the next step kEot wins, giving exactly one token. Without the header nothing
  // is written and suiteDir_ stays null.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(test::testDataDir() / "header-ggml-tiny.bin")) return;
    // Held in a static raw pointer so the folders outlive each test; TearDownTestSuite deletes it.
    suiteDir_ = new test::TempDir();
    // "Hello" once, then end-of-text by far: the beam agrees with greedy.
    write("hello", 128, {{kEot, 30.0f}, {kHello, 20.0f}}, std::vector<int32_t>{kEot});
    // End-of-text allowed at once: an empty result.
    write("silent", 128, {{kEot, 30.0f}}, std::vector<int32_t>{});
    // These three models differ from a working one in a single size each (mel bands, audio
    // positions, text positions) and need no crafted logits, because init rejects them before any
    // decoding.
    write("eighty", 80, {}, std::nullopt);
    write("short-audio", 128, {}, std::nullopt, 1000);
    write("short-text", 128, {}, std::nullopt, 0, 4);
  }
  static void TearDownTestSuite() {
    delete suiteDir_;
    suiteDir_ = nullptr;
  }
  void SetUp() override { VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin"); }

  // A nullopt suppressBegin leaves that option unset in the folder, while an empty vector writes
  // it empty; nAudioCtx and nTextCtx of 0 are passed through as they are.
  static void write(const std::string& name, int32_t mels, std::map<int32_t, float> scores,
                    std::optional<std::vector<int32_t>> suppressBegin, int32_t nAudioCtx = 0, int32_t nTextCtx = 0) {
    test::SyntheticWhisperOptions ggml;
    ggml.header = test::testDataDir() / "header-ggml-tiny.bin";
    ggml.ftype = 0;
    ggml.nState = 64;
    ggml.nHead = 4;
    ggml.nAudioLayer = 1;
    ggml.nTextLayer = 1;
    ggml.nMels = mels;
    ggml.nAudioCtx = nAudioCtx;
    ggml.nTextCtx = nTextCtx;
    // Only a model with scores gets its logits adjusted; the others keep whatever the synthetic
    // writer produces.
    if (!scores.empty()) ggml.adjust = test::constantLogits(std::move(scores), 64);
    const auto ggmlPath = suiteDir_->path() / (name + ".ggml");
    test::writeSyntheticWhisperModel(ggmlPath, ggml);
    test::SyntheticCt2Options options;
    options.ggmlModel = ggmlPath;
    options.suppressIdsBegin = std::move(suppressBegin);
    // The folder is converted from the ggml file written just above, so that file must exist
    // first.
    test::writeSyntheticCt2Directory(suiteDir_->path() / name, options);
  }

  static std::filesystem::path folder(const std::string& name) { return suiteDir_->path() / name; }

  // As the fallback test shows, gpuMode 2 loads on the processor only, 0 tries CUDA and falls
  // back, and 1 forces CUDA, so the default keeps tests off the GPU path.
  static EngineSetup setup(const std::string& name, int32_t gpuMode = 2, const std::string& language = "en") {
    EngineSetup s;
    s.modelPath = folder(name);
    s.options.language = language;
    s.gpuMode = gpuMode;
    return s;
  }

  // Turns init's exception into its message so tests compare the whole text; "no error" is
  // returned on success and matches none of the expected messages.
  static std::string initError(Ct2Stt& engine, const EngineSetup& s) {
    try {
      engine.init(s);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  }

  static test::TempDir* suiteDir_;
};

test::TempDir* Ct2EngineTest::suiteDir_ = nullptr;

TEST_F(Ct2EngineTest, InitChecksTheFolderTheGpuAndTheBandCount) {
  // A probe that reports no cuBLAS makes forced GPU mode fail with the processor-only message
  // instead of trying a device.
  const GpuProbe noCublas = [] { return false; };
  Ct2Stt engine(localCt2ModelFactory(), noCublas);
  const auto missing = suiteDir_->path() / "faster-whisper-none";
  EXPECT_EQ(
      initError(engine, EngineSetup{missing, {}, 0, 0}),
      "CT2 model directory not found: " + missing.string() +
          " \u2014 convert with `ct2-transformers-converter` or download `Systran/faster-whisper-large-v3-turbo`");
  EXPECT_EQ(initError(engine, setup("hello", 1)),
            "GPU is forced on, but this build of Velquarin runs on the processor only \u2014 choose Auto or No "
            "for CUDA on the Advanced page of the engine's settings");
  EXPECT_EQ(initError(engine, setup("eighty")),
            "this CT2 model takes 80 mel bands, but the engine sends 128 \u2014 use a large-v3 or large-v3-turbo "
            "model folder");
  // After only failed inits the engine transcribes to empty text rather than throwing.
  EXPECT_EQ(engine.transcribe(std::vector<float>(16000).data(), 16000).text, "");

  // A damaged model.bin ends init with its reason.
  test::TempDir damaged;
  std::filesystem::copy(folder("hello"), damaged.path());
  const std::string bytes = test::readAll(damaged.path() / "model.bin");
  // Cutting the last 1000 bytes makes the weights file short, which the loader reports as
  // incomplete.
  test::writeText(damaged.path() / "model.bin", bytes.substr(0, bytes.size() - 1000));
  EXPECT_NE(initError(engine, EngineSetup{damaged.path(), {}, 2, 0}).find("File model.bin is incomplete"),
            std::string::npos);
  // A tokenizer without the special tokens is the tokenizer's error.
  test::writeText(damaged.path() / "model.bin", bytes);
  // model.bin is restored first so that init reaches the tokenizer and fails there instead.
  test::writeText(damaged.path() / "tokenizer.json", R"({"model": {"vocab": {"a": 0}}})");
  EXPECT_NE(initError(engine, EngineSetup{damaged.path(), {}, 2, 0}).find("tokenizer missing"), std::string::npos);
}

// Whatever fails once the weights are read, init's error says what, and the
// engine keeps no model: it transcribes nothing and logs no transcription.
TEST_F(Ct2EngineTest, AFolderThatFailsPastItsWeightsSaysWhyAndLeavesNoModel) {
  test::TempDir broken;
  std::filesystem::copy(folder("hello"), broken.path());
  const auto tokenizer = broken.path() / "tokenizer.json";
  const std::string good = test::readAll(tokenizer);
  nlohmann::json withWrongDecoder = nlohmann::json::parse(good);
  // Still valid JSON, but the decoder holds a number where an object is read, so loading fails
  // rather than the special-token check.
  withWrongDecoder["decoder"] = {{"type", 5}};
  const std::string wrongDecoder = withWrongDecoder.dump();
  const struct {
    const char* name;
    std::filesystem::path dir;
    std::optional<std::string> tokenizerText;  // nothing: no tokenizer.json
    std::string error;
  } cases[] = {
      {"no tokenizer", broken.path(), std::nullopt, "tokenizer file not found: " + tokenizer.string()},
      {"not JSON", broken.path(), "{\"model\": ", "tokenizer load failed: " + tokenizer.string()},
      {"wrong-typed decoder", broken.path(), wrongDecoder, "tokenizer load failed: " + tokenizer.string()},
      {"no special tokens", broken.path(), R"({"model": {"vocab": {"a": 0}}})",
       "tokenizer missing one or more Whisper special tokens (<|startoftranscript|>, <|transcribe|>, "
       "<|notimestamps|>, <|endoftext|>)"},
      {"80 bands", folder("eighty"), good,
       "this CT2 model takes 80 mel bands, but the engine sends 128 \u2014 use a large-v3 or large-v3-turbo "
       "model folder"},
      {"1000 audio positions", folder("short-audio"), good,
       "this CT2 model has 1000 audio positions (encoder/position_encodings), but the engine encodes 1500 (30 s "
       "windows)"},
      {"4 text positions", folder("short-text"), good,
       "this CT2 model has 4 text positions (decoder/position_encodings), too few for the engine's 4-token prompt "
       "and one token"},
  };
  const std::vector<float> audio(8000, 0.01f);
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::filesystem::remove(tokenizer);
    if (testCase.tokenizerText) test::writeText(tokenizer, *testCase.tokenizerText);
    test::LogCapture log;
    Ct2Stt engine;
    // Loading a working model before the failing init shows that the failure also drops the
    // earlier model, not just that none was ever loaded.
    engine.init(setup("hello"));  // a working model first: a failed init must not keep it either
    EXPECT_EQ(initError(engine, EngineSetup{testCase.dir, {}, 2, 0}), testCase.error);
    EXPECT_EQ(engine.transcribe(audio.data(), audio.size()).text, "");
    // No "transcribed" line proves transcribe found no model, rather than running and returning
    // empty text.
    EXPECT_EQ(log.count({"ct2Stt: transcribed"}), 0u);
  }
}

// A tokenizer.json that is a named pipe or links to /dev/zero fails init at
// once, naming the file and what it is: never a start that waits for a
// writer, or one that reads a device until memory runs out.
TEST_F(Ct2EngineTest, ATokenizerThatIsNoRegularFileFailsInitAtOnceNamingIt) {
  test::TempDir special;
  std::filesystem::copy(folder("hello"), special.path());
  const auto tokenizer = special.path() / "tokenizer.json";
  for (const char* kind : {"a named pipe", "a device"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(tokenizer);
    if (std::string(kind) == "a named pipe") {
      test::makeNamedPipe(tokenizer);
    } else {
      // A link to /dev/zero reads without end, so only a check of the file's kind stops init.
      std::filesystem::create_symlink("/dev/zero", tokenizer);
    }
    // runBounded keeps a hanging init from blocking the whole run; ASSERT ends the loop, since a
    // hung init leaves nothing further worth checking.
    const test::BoundedRun run = test::runBounded([&] {
      Ct2Stt engine;
      return initError(engine, EngineSetup{special.path(), {}, 2, 0});
    });
    ASSERT_TRUE(run.finished) << run.why;
    EXPECT_EQ(run.text,
              "tokenizer load failed: cannot read " + tokenizer.string() + ": it is " + kind + ", not a regular file");
  }
}

TEST_F(Ct2EngineTest, AFailedGpuBuildFallsBackToTheProcessorOnlyInTheAutomaticMode) {
  std::vector<ct2::Device> devices;
  // Records each device init asks for, then forwards to the local factory, which refuses CUDA, so
  // every CUDA attempt here fails.
  const Ct2ModelFactory counting = [&](const std::string& dir, ct2::Device device, ct2::ComputeType type) {
    devices.push_back(device);
    return localCt2ModelFactory()(dir, device, type);  // the runtime refuses CUDA
  };
  const GpuProbe cublas = [] { return true; };
  {
    test::LogCapture log;
    Ct2Stt engine(counting, cublas);
    engine.init(setup("hello", 0));
    // Automatic mode asks for CUDA, then CPU after the failure, and logs the fallback once.
    EXPECT_EQ(devices, (std::vector<ct2::Device>{ct2::Device::CUDA, ct2::Device::CPU}));
    EXPECT_FALSE(engine.usesGpu());
    EXPECT_EQ(log.count({"WARN", "ct2Stt: GPU init failed; falling back to CPU msg=unsupported device Device::CUDA"}),
              1u);
    EXPECT_EQ(log.count({"LOG ", "ct2Stt: model loaded dir=hello device=cpu loadMs="}), 1u);
  }
  devices.clear();
  {
    Ct2Stt engine(counting, cublas);
    // Forced mode passes the runtime's error through without a CPU retry.
    EXPECT_EQ(initError(engine, setup("hello", 1)), "unsupported device Device::CUDA");
    EXPECT_EQ(devices, (std::vector<ct2::Device>{ct2::Device::CUDA}));
  }
  devices.clear();
  {
    test::LogCapture log;
    Ct2Stt engine(counting, cublas);
    engine.init(setup("hello", 2));
    // Processor-only mode never asks for CUDA, so no fallback warning appears.
    EXPECT_EQ(devices, (std::vector<ct2::Device>{ct2::Device::CPU}));
    EXPECT_EQ(log.count({"GPU init failed"}), 0u);
  }
}

TEST_F(Ct2EngineTest, TranscribesInTheConfiguredLanguageOrPortuguese) {
  const std::vector<float> audio(16000, 0.01f);
  // An empty language is sent as "pt", so the result reports "pt" and the crafted model still
  // yields "Hello".
  for (const std::string& language : {std::string("en"), std::string()}) {
    SCOPED_TRACE(language);
    test::LogCapture log;
    Ct2Stt engine;
    engine.init(setup("hello", 2, language));
    const SttResult result = engine.transcribe(audio.data(), audio.size());
    EXPECT_EQ(result.text, "Hello");
    EXPECT_EQ(result.language, language.empty() ? "pt" : language);
    EXPECT_LT(result.logProb, 0.0f);
    // The bounds show logProb is a small negative average, near zero for a near-certain decode.
    EXPECT_GT(result.logProb, -0.01f);  // one sure token and a sure end, over one id
    EXPECT_EQ(result.confidence, 1.0);
    EXPECT_EQ(log.count({"LOG ", "ct2Stt: transcribed samples=16000 audioMs=1000 runMs=", "nTokens=1"}), 1u);
  }
}

// Init reads the weights into memory, so emptying model.bin afterwards leaves transcription
// unchanged.
TEST_F(Ct2EngineTest, TheLoadedModelNoLongerNeedsItsFile) {
  test::TempDir copy;
  std::filesystem::copy(folder("hello"), copy.path());
  Ct2Stt engine;
  engine.init(EngineSetup{copy.path(), {}, 2, 0});
  test::writeText(copy.path() / "model.bin", "");  // replaced while the program runs
  const std::vector<float> audio(8000, 0.01f);
  EXPECT_EQ(engine.transcribe(audio.data(), audio.size()).text, "Hello");
}

TEST_F(Ct2EngineTest, AnEmptyGenerationGivesEmptyTextAndNoLine) {
  test::LogCapture log;
  Ct2Stt engine;
  engine.init(setup("silent"));
  const std::vector<float> audio(8000, 0.01f);
  const SttResult result = engine.transcribe(audio.data(), audio.size());
  EXPECT_EQ(result.text, "");
  // With no tokens generated, logProb stays exactly 0, and the engine logs neither a transcription
  // nor an error.
  EXPECT_EQ(result.logProb, 0.0f);
  EXPECT_EQ(log.count({"ct2Stt: transcribed"}), 0u);
  EXPECT_EQ(log.count({"ERR "}), 0u);
}

// features.data is band-major with nLen frames per band; the window keeps the first 3000 of each
// band, so band 1's frame 0 (value 10000) lands at index 3000 and its frame 2999 (12999) at 5999.
TEST(Ct2EngineRules, TheWindowIsTheFirst3000FramesOfEveryBand) {
  MelFeatures features;
  features.nLen = 4500;  // 45 s
  for (int32_t m = 0; m < 2; ++m) {
    for (int32_t i = 0; i < features.nLen; ++i) features.data.push_back(static_cast<float>(m * 10000 + i));
  }
  const std::vector<float> window = ct2Window(features, 2);
  ASSERT_EQ(window.size(), 6000u);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_EQ(window[2999], 2999.0f);
  EXPECT_EQ(window[3000], 10000.0f);
  EXPECT_EQ(window[5999], 12999.0f);

  // The prompt is four tokens long, which is why the "short-text" model with 4 text positions
  // leaves no room for an output token.
  EXPECT_EQ(ct2Prompt("pt"),
            (std::vector<std::string>{"<|startoftranscript|>", "<|pt|>", "<|transcribe|>", "<|notimestamps|>"}));
  const ct2::WhisperOptions options = ct2TranscribeOptions();
  EXPECT_EQ(options.beam_size, 5u);
  EXPECT_EQ(options.max_length, 448u);
  EXPECT_TRUE(options.return_scores);
  EXPECT_EQ(options.suppress_tokens, std::vector<int>{-1});
}

}  // namespace
}  // namespace velquarin::stt
