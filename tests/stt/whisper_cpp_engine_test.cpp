// The whisper.cpp engine's init and transcribe paths against a scripted
// runtime: GPU choices, load failures, decoder failures, abort, shaping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stt/whisper_cpp_rules.h"
#include "stt/whisper_cpp_stt.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace velquarin::stt {
namespace {

// What the scripted runtime does; reset by every test.
struct Script {
  bool gpuLoadSucceeds = false;  // a use_gpu load returns a context
  bool cpuLoadSucceeds = true;
  std::vector<bool> loads;  // use_gpu of each load, in order
  // flash_attn of each load in order; every recorded value is later expected to be false.
  std::vector<bool> flashAttn;
  // Counts calls to free, which stand for models released.
  int frees = 0;
  // Counts calls to full, including the warm-up decode that init runs.
  int fulls = 0;
  // Selects how the scripted full ends: success, a nonzero return code, an exception, or a loop
  // that waits until the abort callback fires.
  enum class Decode { Ok, Fail, Throw, WaitForAbort } decode = Decode::Ok;
  std::vector<std::string> texts;
  std::vector<std::pair<std::int64_t, std::int64_t>> times;
  std::vector<std::vector<float>> plogs;
  // The parameters of the most recent full call. Tests read it to see what the engine asked for.
  whisper_full_params lastParams{};
  // Atomic because full sets it on the decoding thread while the stopper thread polls it to know
  // the decode has begun.
  std::atomic<bool> decoding{false};
};
// The runtime's functions are captureless lambdas, so they reach the current test's Script through
// this global. SetUp points it at the fixture's state and TearDown clears it.
Script* script = nullptr;
char contextStorage;

// A non-null address the engine only passes back to the scripted functions. Nothing reads or
// writes through it.
whisper_context* fakeContext() { return reinterpret_cast<whisper_context*>(&contextStorage); }

WhisperRuntime scriptedRuntime() {
  WhisperRuntime runtime{};
  // Records the GPU and flash-attention flags of each load. It returns a context only when the
  // flag set by the test for that kind of load says so.
  runtime.initFromFile = [](const char*, whisper_context_params params) -> whisper_context* {
    script->loads.push_back(params.use_gpu);
    script->flashAttn.push_back(params.flash_attn);
    const bool ok = params.use_gpu ? script->gpuLoadSucceeds : script->cpuLoadSucceeds;
    return ok ? fakeContext() : nullptr;
  };
  runtime.free = [](whisper_context*) { ++script->frees; };
  runtime.audioContext = [](whisper_context*) { return 1500; };
  runtime.full = [](whisper_context*, whisper_full_params params, const float*, int) -> int {
    ++script->fulls;
    script->lastParams = params;
    switch (script->decode) {
      case Script::Decode::Ok: return 0;
      case Script::Decode::Fail: return -8;
      case Script::Decode::Throw: throw std::runtime_error("out of scratch memory");
      case Script::Decode::WaitForAbort:
        script->decoding = true;
        // Keeps calling the engine's abort callback with the user data it supplied until it
        // reports true, then returns a failure code like an aborted decode.
        while (!params.abort_callback(params.abort_callback_user_data)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -6;
    }
    return 0;
  };
  runtime.segmentCount = [](whisper_context*) { return static_cast<int>(script->texts.size()); };
  runtime.segmentText = [](whisper_context*, int s) { return script->texts[s].c_str(); };
  runtime.segmentT0 = [](whisper_context*, int s) { return script->times[s].first; };
  runtime.segmentT1 = [](whisper_context*, int s) { return script->times[s].second; };
  runtime.tokenCount = [](whisper_context*, int s) { return static_cast<int>(script->plogs[s].size()); };
  // Only plog is filled, which is the one token field these tests feed the engine.
  runtime.tokenData = [](whisper_context*, int s, int t) {
    whisper_token_data data{};
    data.plog = script->plogs[s][t];
    return data;
  };
  return runtime;
}

class WhisperCppEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = &state;
    modelFile = dir.path() / "ggml-small.bin";
    // The model file must exist for init to get past its existence check. Its contents are never
    // read, because loading is scripted.
    std::ofstream(modelFile) << "model";
  }
  void TearDown() override { script = nullptr; }

  EngineSetup setupFor(std::int32_t gpuMode, const std::filesystem::path& path) {
    EngineSetup setup;
    setup.modelPath = path;
    setup.gpuMode = gpuMode;
    return setup;
  }
  // Queues one decoded segment: its text, start and end times, and the log-probability of each of
  // its tokens.
  void speak(std::string text, std::int64_t t0, std::int64_t t1, std::vector<float> plogs) {
    state.texts.push_back(std::move(text));
    state.times.emplace_back(t0, t1);
    state.plogs.push_back(std::move(plogs));
  }

  Script state;
  test::TempDir dir;
  std::filesystem::path modelFile;
  test::LogCapture log;
  // 16000 samples, which the engine logs as 1000 ms of audio.
  const std::vector<float> second = std::vector<float>(16000, 0.01f);
};

TEST_F(WhisperCppEngineTest, GpuModeAndProbeDecideWhereTheModelLoads) {
  struct Case {
    const char* name;
    std::int32_t gpuMode;
    bool cublas;
    bool gpuLoadSucceeds;
    std::vector<bool> loads;
    bool fallbackLogged;
    const char* error;  // null: init succeeds
    bool usesGpu;
  };
  // loads lists use_gpu for each load attempt in order. An empty list means init refused before
  // any load.
  const std::vector<Case> cases = {
      {"auto, no cuBLAS: straight to the processor", 0, false, false, {false}, false, nullptr, false},
      {"auto, GPU load fails: one processor retry", 0, true, false, {true, false}, true, nullptr, false},
      {"auto, GPU load works", 0, true, true, {true}, false, nullptr, true},
      {"processor only, even with cuBLAS", 2, true, true, {false}, false, nullptr, false},
      // This build has no GPU path, so the message says so rather than blame cuBLAS.
      {"forced, no cuBLAS: nothing loads",
       1,
       false,
       true,
       {},
       false,
       "GPU is forced on, but this build of Velquarin runs on the processor only \u2014 choose Auto or No "
       "for CUDA on the Advanced page of the engine's settings",
       false},
      {"forced, GPU load fails: no retry",
       1,
       true,
       false,
       {true},
       false,
       "whisper_init_from_file_with_params returned null",
       false},
      {"forced, GPU load works", 1, true, true, {true}, false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.loads.clear();
    state.flashAttn.clear();
    state.gpuLoadSucceeds = c.gpuLoadSucceeds;
    log.clear();
    // The second argument stands in for the cuBLAS probe, so each case picks whether the GPU is
    // considered available.
    WhisperCppStt engine(scriptedRuntime(), [&] { return c.cublas; });
    if (c.error != nullptr) {
      try {
        engine.init(setupFor(c.gpuMode, modelFile));
        ADD_FAILURE() << "init succeeded";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
      // After a failed init, transcribe still returns an empty result instead of throwing.
      EXPECT_EQ(engine.transcribe(second.data(), second.size()).text, "");
    } else {
      EXPECT_NO_THROW(engine.init(setupFor(c.gpuMode, modelFile)));
      EXPECT_EQ(log.count({"LOG ", "whisperCppStt: model loaded file=ggml-small.bin",
                           c.usesGpu ? "gpu=yes large=no loadMs=" : "gpu=no large=no loadMs="}),
                1u);
    }
    EXPECT_EQ(state.loads, c.loads);
    for (bool flash : state.flashAttn) EXPECT_FALSE(flash);
    EXPECT_EQ(log.count({"WARN", "whisperCppStt: GPU init failed; falling back to CPU"}), c.fallbackLogged ? 1u : 0u);
    EXPECT_EQ(engine.usesGpu(), c.usesGpu);
  }
}

TEST_F(WhisperCppEngineTest, TheLocalRuntimeRefusesGpuLoadsSoTheGpuIsNeverClaimed) {
  // This runtime computes on the processor only: a GPU attempt fails, and the
  // engine falls back (auto) or reports the load failure (forced).
  const WhisperRuntime local = localWhisperRuntime();
  // Only use_gpu is changed from the library defaults, to show the refusal comes from that flag.
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  EXPECT_EQ(local.initFromFile(modelFile.c_str(), params), nullptr);
  EXPECT_EQ(log.count({"WARN", "GPU load refused"}), 1u);

  WhisperCppStt forced(local, [] { return true; });
  EXPECT_THROW(forced.init(setupFor(1, modelFile)), std::runtime_error);
  EXPECT_FALSE(forced.usesGpu());
}

TEST_F(WhisperCppEngineTest, MissingModelFileNamesThePathAndTheRemedy) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  const std::filesystem::path missing = dir.path() / "ggml-medium.bin";
  try {
    engine.init(setupFor(0, missing));
    FAIL() << "init succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "whisper model not found at: " + missing.string() +
                  " \u2014 pre-download via the README curl command (V1.1 will auto-download)");
  }
  // The path check fails before any load is attempted.
  EXPECT_TRUE(state.loads.empty());
}

TEST_F(WhisperCppEngineTest, AFailedExistenceCheckReportsTheFileSystemError) {
  const std::filesystem::path loop = dir.path() / "loop.bin";
  // A symlink that points at itself makes the existence check throw a filesystem_error instead of
  // returning false. That error must pass through unwrapped.
  std::filesystem::create_symlink(loop, loop);
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  try {
    engine.init(setupFor(0, loop));
    FAIL() << "init succeeded";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("exists"), std::string::npos) << error.what();
    EXPECT_EQ(error.path1(), loop);
  }
}

TEST_F(WhisperCppEngineTest, AnEmptyModelSettingPointsAtTheFolderWhichDoesNotLoad) {
  state.cpuLoadSucceeds = false;
  // A directory passes the existence check. With auto mode and the probe saying yes, the GPU load
  // and then the processor retry both fail, leaving the load error.
  WhisperCppStt engine(scriptedRuntime(), [] { return true; });
  try {
    engine.init(setupFor(0, dir.path()));
    FAIL() << "init succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "whisper_init_from_file_with_params returned null");
  }
  EXPECT_EQ(state.loads, (std::vector<bool>{true, false}));
}

TEST_F(WhisperCppEngineTest, InitWarmsUpAndASecondInitReplacesTheModel) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  engine.init(setupFor(0, modelFile));
  EXPECT_EQ(state.fulls, 1);
  // The warm-up asks for no timestamps and, per the check below, uses no temperature fallback.
  EXPECT_TRUE(state.lastParams.no_timestamps);
  EXPECT_EQ(state.frees, 0);
  EXPECT_EQ(log.count({"LOG ", "model loaded file=" + modelFile.filename().string() + " gpu=no large=no"}), 1u);
  // The warm-up is a phrase-sized decode, not a 30 s window.
  EXPECT_EQ(state.lastParams.audio_ctx, whisperAudioContext(kWhisperWarmupSamples));
  EXPECT_EQ(state.lastParams.temperature_inc, 0.0f);
  EXPECT_EQ(log.count({"transcribed"}), 0u);  // the warm-up is not logged

  const std::filesystem::path large = dir.path() / "ggml-large-v3-turbo.bin";
  std::ofstream(large) << "model";
  engine.init(setupFor(0, large));
  // The second init frees the first model before replacing it.
  EXPECT_EQ(state.frees, 1);
  EXPECT_EQ(log.count({"model loaded file=ggml-large-v3-turbo.bin gpu=no large=yes"}), 1u);
  engine.transcribe(second.data(), second.size());
  // A model whose file name marks it large is logged large=yes and decoded with beam search.
  EXPECT_EQ(state.lastParams.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
}

TEST_F(WhisperCppEngineTest, AWarmupThatThrowsFailsInitAndLeavesNoModel) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  state.decode = Script::Decode::Throw;
  try {
    engine.init(setupFor(0, modelFile));
    FAIL() << "init succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "whisper warm-up failed: out of scratch memory");
  }
  // The model that loaded is freed when its warm-up throws, so no half-ready model stays behind.
  EXPECT_EQ(state.frees, 1);
  state.decode = Script::Decode::Ok;
  EXPECT_EQ(engine.transcribe(second.data(), second.size()).text, "");
  // The later transcribe returns empty without calling full again: the count stays at the
  // warm-up's single call.
  EXPECT_EQ(state.fulls, 1);
}

TEST_F(WhisperCppEngineTest, NothingToTranscribeGivesTheDefaultResultWithoutALogLine) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  const auto expectDefault = [](const SttResult& r) {
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.language, "");
    EXPECT_EQ(r.logProb, 0.0f);
    EXPECT_EQ(r.confidence, 1.0);
  };
  // Before init there is no model, so the default result comes back.
  expectDefault(engine.transcribe(second.data(), second.size()));  // before init
  engine.init(setupFor(0, modelFile));
  log.clear();
  // A null buffer or a zero length is treated as nothing to transcribe. full is not called and
  // nothing is logged.
  expectDefault(engine.transcribe(nullptr, 100));
  expectDefault(engine.transcribe(second.data(), 0));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(state.fulls, 1);  // only the warm-up
}

TEST_F(WhisperCppEngineTest, SegmentsBecomeOneTrimmedCollapsedLine) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  EngineSetup setup = setupFor(0, modelFile);
  setup.options.language = "en";
  engine.init(setup);
  speak(" And so, my fellow Americans,", 0, 200, {-0.2f, -0.4f});
  // Leading and trailing whitespace is trimmed and segments are joined with one space. The
  // repeated "ask" collapses to one word, which is logged as collapsed=yes.
  speak(" ask ask ask not.  \n", 200, 400, {-0.6f});
  log.clear();

  const std::vector<float> audio(16000 * 4, 0.01f);
  const SttResult result = engine.transcribe(audio.data(), audio.size());
  EXPECT_EQ(result.text, "And so, my fellow Americans, ask not.");
  EXPECT_EQ(result.language, "en");
  // The expected -0.45 equals each segment's mean token log-probability (-0.3 and -0.6) weighted
  // by its equal 200 duration, that is (-0.3×200 + -0.6×200)/400. A plain mean over the three
  // tokens would give -0.4 instead.
  EXPECT_FLOAT_EQ(result.logProb, (-0.3f * 2 + -0.6f * 2) / 4);
  EXPECT_EQ(result.confidence, 1.0);
  EXPECT_EQ(log.count({"LOG ", "whisperCppStt: transcribed samples=64000 audioMs=4000 runMs=",
                       "logProb=-0.4500 collapsed=yes"}),
            1u);
  // The 4 s clip is decoded with a context of 256, smaller than the 1500 the scripted runtime
  // reports.
  EXPECT_EQ(state.lastParams.audio_ctx, 256);
  EXPECT_STREQ(state.lastParams.language, "en");
}

TEST_F(WhisperCppEngineTest, AutoDetectReportsNoLanguageAndSilenceScoresLow) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  EngineSetup setup = setupFor(0, modelFile);
  setup.options.language = "";
  engine.init(setup);
  // A segment of only whitespace leaves empty text. The engine then reports a log-probability of
  // -10 instead of averaging an empty token list.
  speak(" \t\r\n", 0, 0, {});
  const SttResult result = engine.transcribe(second.data(), second.size());
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.language, "");
  EXPECT_EQ(result.logProb, -10.0f);
  // An empty language option is passed to the runtime as null, which asks it to detect the
  // language.
  EXPECT_EQ(state.lastParams.language, nullptr);
  EXPECT_EQ(log.count({"transcribed samples=16000 audioMs=1000", "collapsed=no"}), 1u);
}

TEST_F(WhisperCppEngineTest, ADecoderFailureGivesAnEmptyResult) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  engine.init(setupFor(0, modelFile));
  state.decode = Script::Decode::Fail;
  // This segment is never read: once full fails, the engine returns empty text rather than
  // whatever the context still holds.
  speak(" stale text", 0, 100, {-0.1f});
  EXPECT_EQ(engine.transcribe(second.data(), second.size()).text, "");
  EXPECT_EQ(log.count({"WARN", "whisperCppStt: whisper_full failed rc=-8"}), 1u);
}

// Before, an exception from the model ran out of transcribe and ended the
// transcriber thread (and with it the program).
TEST_F(WhisperCppEngineTest, AModelThatThrowsMidDecodeGivesAnEmptyResultAndALogLine) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  engine.init(setupFor(0, modelFile));
  state.decode = Script::Decode::Throw;
  SttResult result;
  EXPECT_NO_THROW(result = engine.transcribe(second.data(), second.size()));
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.logProb, 0.0f);
  EXPECT_EQ(log.count({"ERR ", "whisperCppStt: transcribe failed msg=out of scratch memory"}), 1u);

  state.decode = Script::Decode::Ok;  // the engine stays usable
  speak(" next", 0, 100, {-0.1f});
  EXPECT_EQ(engine.transcribe(second.data(), second.size()).text, "next");
}

TEST_F(WhisperCppEngineTest, AbortFromAnotherThreadEndsTheDecodeAsAborted) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  engine.init(setupFor(0, modelFile));
  state.decode = Script::Decode::WaitForAbort;
  speak(" half a sentence", 0, 100, {-0.1f});

  // Waits until the scripted full is inside its loop, so the abort arrives mid-decode rather than
  // before the call.
  std::thread stopper([&] {
    while (!state.decoding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.abort();
  });
  const SttResult result = engine.transcribe(second.data(), second.size());
  stopper.join();
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(log.count({"LOG ", "whisperCppStt: transcribe aborted runMs="}), 1u);
  // An aborted decode is logged as aborted, not as a whisper_full failure, even though full
  // returned nonzero.
  EXPECT_EQ(log.count({"whisper_full failed"}), 0u);
  // The engine passes itself as the callback's user data, and abortRequested reads the flag
  // through that pointer.
  EXPECT_EQ(state.lastParams.abort_callback_user_data, &engine);
}

TEST_F(WhisperCppEngineTest, AnAbortBeforeTheCallDoesNotCancelIt) {
  WhisperCppStt engine(scriptedRuntime(), [] { return false; });
  engine.init(setupFor(0, modelFile));
  speak(" kept", 0, 100, {-0.1f});
  engine.abort();
  // The transcribe call resets the flag, so abortRequested reads false afterwards until abort is
  // called again.
  EXPECT_EQ(engine.transcribe(second.data(), second.size()).text, "kept");
  EXPECT_FALSE(WhisperCppStt::abortRequested(&engine));
  engine.abort();
  EXPECT_TRUE(WhisperCppStt::abortRequested(&engine));
}

TEST_F(WhisperCppEngineTest, TheDestructorFreesTheModel) {
  {
    WhisperCppStt engine(scriptedRuntime(), [] { return false; });
    engine.init(setupFor(0, modelFile));
    EXPECT_EQ(engine.describe(), "whisper.cpp");
  }
  EXPECT_EQ(state.frees, 1);
  {
    WhisperCppStt unused(scriptedRuntime(), [] { return false; });
  }
  // An engine that was never initialised has no model, so its destructor frees nothing.
  EXPECT_EQ(state.frees, 1);
}

}  // namespace
}  // namespace velquarin::stt
