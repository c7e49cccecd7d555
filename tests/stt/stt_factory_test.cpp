/*
 * Checks how the speech-to-text factory maps EngineKind values to engine classes, the default
 * values of the setup and result records, and the shared-library probe that decides whether cuBLAS
 * is available. The last test runs in a child process and checks both the answers from many
 * threads and the process's memory map.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stt/ct2_stt.h"
#include "stt/cublas_probe.h"
#include "stt/stt_engine.h"
#include "stt/whisper_cpp_stt.h"
#include "support/log_capture.h"

namespace velquarin::stt {
namespace {

TEST(SttFactoryTest, WhisperCppIsBuiltForItsKindAndForAnyUnknownValue) {
  // 0 is taken here as the whisper.cpp kind. The other values are outside the enum's named values,
  // and all of them must still produce the whisper.cpp engine rather than null.
  for (int value : {0, 9, -1, 42}) {
    const std::unique_ptr<IStt> engine = makeStt(static_cast<EngineKind>(value));
    ASSERT_NE(engine, nullptr);
    EXPECT_NE(dynamic_cast<WhisperCppStt*>(engine.get()), nullptr) << value;
    EXPECT_EQ(engine->describe(), "whisper.cpp");
    EXPECT_FALSE(engine->usesGpu());
  }
}

TEST(SttFactoryTest, TheCt2KindIsTheCTranslate2Engine) {
  const std::unique_ptr<IStt> engine = makeStt(EngineKind::ct2);
  ASSERT_NE(dynamic_cast<Ct2Stt*>(engine.get()), nullptr);
  EXPECT_EQ(engine->describe(), "ctranslate2");
  EXPECT_FALSE(engine->usesGpu());
}

TEST(SttFactoryTest, SetupDefaultsComeFromTheSettingsRecord) {
  const EngineSetup setup;
  EXPECT_TRUE(setup.modelPath.empty());
  EXPECT_EQ(setup.options.language, "pt");
  EXPECT_TRUE(setup.options.punctuate && setup.options.smartFormat && setup.options.formatText);
  EXPECT_EQ(setup.gpuMode, 0);
  EXPECT_EQ(setup.endpointingMs, 0);
  const SttResult result;
  EXPECT_EQ(result.logProb, 0.0f);
  EXPECT_EQ(result.confidence, 1.0);
}

TEST(CublasProbeTest, ALibraryThatLoadsIsReportedFound) {
  test::LogCapture log;
  // libm.so.6 is loadable on any glibc Linux system, so this path always takes the found branch.
  EXPECT_TRUE(probeSharedLibrary("libm.so.6"));
  EXPECT_EQ(log.count({"LOG ", "cudaRuntime: cuBLAS found dll=libm.so.6"}), 1u);
}

TEST(CublasProbeTest, AMissingLibraryMeansProcessorOnly) {
  test::LogCapture log;
  EXPECT_FALSE(probeSharedLibrary("libvelquarin-no-such-library.so.13"));
  EXPECT_EQ(log.count({"WARN",
                       "cudaRuntime: cuBLAS not on this machine \u2014 the GPU path is unavailable, "
                       "CPU only dll=libvelquarin-no-such-library.so.13"}),
            1u);
}

// The runtime has no GPU path: asking must not map cuBLAS into the process
// (where it is installed, that is tens of megabytes and seconds per start).
// In a fresh process, so that nothing an earlier test loaded is counted,
// eight threads asking at once all hear no, and nothing is probed.
TEST(CublasProbeTest, WithoutAGpuPathInThisBuildCublasIsNeverLoadedWhateverTheThreads) {
  // The test only compiles in a build where the GPU path is off.
  static_assert(!kRuntimeHasGpuPath);
  // The threadsafe style starts the child by re-running the test binary rather than forking a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::LogCapture log;
        std::vector<int> answers(8, -1);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < answers.size(); ++i) {
          // i is captured by value so each thread writes its own slot. The -1 fill shows whether a
          // thread never wrote.
          threads.emplace_back([&, i] { answers[i] = hasCublas() ? 1 : 0; });
        }
        for (std::thread& thread : threads) thread.join();
        bool allNo = !hasCublas();
        for (int answer : answers) allNo = allNo && answer == 0;
        std::ifstream maps("/proc/self/maps");
        const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        const bool nothingLoaded = mapped.find("libcublas") == std::string::npos && log.count({"cudaRuntime"}) == 0u;
        std::exit(allNo ? (nothingLoaded ? 0 : 2) : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velquarin::stt
