// The kernel path switch: what a request makes of a processor, that every
// dispatcher follows the path in use, and what the paths give a whole model.
#include "compute/cpu_features.h"
#include "compute/kernels.h"
#include "compute/quantized_dot.h"
#include "compute/vector_kernels.h"
#include "support/child_process.h"
#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace velquarin::compute {
namespace {

CpuFeatures avx2Laptop() {
  CpuFeatures f;
  f.avx = f.avx2 = f.fma = f.f16c = true;
  return f;
}

CpuFeatures everything() {
  CpuFeatures f = avx2Laptop();
  f.avx512f = f.avx512vl = f.avx512bw = f.avx512vnni = f.avx512vbmi = f.gfni = f.avxVnni = true;
  return f;
}

TEST(CpuPath, ARequestTakesAtMostWhatTheProcessorHas) {
  CpuFeatures avx512NoAvxVnni = everything();
  avx512NoAvxVnni.avxVnni = false;
  CpuFeatures noF16c = avx2Laptop();
  noF16c.f16c = false;
  struct Case {
    const char* request;
    CpuFeatures processor;
    CpuPath path;
    bool noted;
  };
  const Case cases[] = {
      {nullptr, everything(), CpuPath::Avx512, false},
      {"", avx2Laptop(), CpuPath::Avx2, false},
      {"avx512", everything(), CpuPath::Avx512, false},
      {"avx2-vnni", everything(), CpuPath::Avx2Vnni, false},
      {"avx2", everything(), CpuPath::Avx2, false},
      {"scalar", everything(), CpuPath::Scalar, false},
      // More than the processor has: the best it has, with a note.
      {"avx512", avx2Laptop(), CpuPath::Avx2, true},
      {"avx2-vnni", avx512NoAvxVnni, CpuPath::Avx2, true},
      {"avx2", noF16c, CpuPath::Scalar, true},
      {nullptr, noF16c, CpuPath::Scalar, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request ? c.request : "(unset)");
    const CpuPathChoice choice = chooseCpuPath(c.request, c.processor);
    EXPECT_TRUE(choice.error.empty());
    EXPECT_EQ(cpuPathName(choice.path), std::string(cpuPathName(c.path)));
    EXPECT_EQ(!choice.note.empty(), c.noted) << choice.note;
    EXPECT_EQ(bestCpuPath(choice.features), choice.path);
    // Nothing the processor lacks, nothing beyond the path.
    const CpuFeatures& f = choice.features;
    EXPECT_TRUE(!f.avx2 || c.processor.avx2);
    EXPECT_TRUE(!f.f16c || c.processor.f16c);
    EXPECT_TRUE(!f.avxVnni || (c.processor.avxVnni && choice.path >= CpuPath::Avx2Vnni));
    EXPECT_TRUE(!(f.avx512f || f.avx512vnni || f.avx512bw || f.avx512vbmi || f.gfni) || choice.path == CpuPath::Avx512);
    EXPECT_TRUE(choice.path != CpuPath::Scalar || !(f.avx || f.avx2 || f.fma || f.f16c));
  }
  for (const char* wrong : {"AVX2", "avx3", "sse", " avx2", "avx2,scalar"}) {
    const CpuPathChoice choice = chooseCpuPath(wrong, everything());
    EXPECT_NE(choice.error.find(std::string("\"") + wrong + "\""), std::string::npos) << choice.error;
    EXPECT_NE(choice.error.find("avx2-vnni"), std::string::npos) << "the message names the paths";
  }
}

// Run once per path by CTest: every family of kernels takes the path the
// environment asked for (or the best below it this processor has).
TEST(CpuPath, EveryDispatcherFollowsThePathInUse) {
  const char* request = std::getenv("VELQUARIN_CPU_PATH");
  const CpuPath best = bestCpuPath(processorFeatures());
  CpuPath expected = best;
  if (request != nullptr && *request != '\0') expected = std::min(*parseCpuPath(request), best);
  const CpuFeatures& f = cpuFeatures();
  if (expected == CpuPath::Avx2Vnni && !f.avxVnni) expected = CpuPath::Avx2;
  ASSERT_EQ(cpuPathName(activeCpuPath()), std::string(cpuPathName(expected)));

  const bool vector = expected != CpuPath::Scalar;
  EXPECT_EQ(vectorKernelsEnabled(), vector);
  EXPECT_EQ(vectorKernelsAvailable(), vector);
  EXPECT_EQ(avx512KernelsEnabled(), expected == CpuPath::Avx512);
  const DotIsa isa = activeDotIsa();
  switch (expected) {
    case CpuPath::Scalar: EXPECT_EQ(isa, DotIsa::Scalar); break;
    case CpuPath::Avx2: EXPECT_EQ(isa, DotIsa::Avx2); break;
    case CpuPath::Avx2Vnni: EXPECT_EQ(isa, DotIsa::AvxVnni); break;
    case CpuPath::Avx512: EXPECT_TRUE(isa == DotIsa::Avx512Vnni || isa == DotIsa::Avx512Vbmi) << dotIsaName(isa); break;
  }
  for (DotIsa available : availableDotIsas()) EXPECT_LE(static_cast<int>(available), static_cast<int>(isa));
}

// The paths this processor can take, the best last.
std::vector<CpuPath> processorPaths() {
  std::vector<CpuPath> paths;
  for (CpuPath path : {CpuPath::Scalar, CpuPath::Avx2, CpuPath::Avx2Vnni, CpuPath::Avx512}) {
    if (bestCpuPath(featuresUpTo(processorFeatures(), path)) == path) paths.push_back(path);
  }
  return paths;
}

struct Transcript {
  std::string path;
  std::vector<int> ids;
  std::vector<double> probabilities;
};

// What the transcriber prints under `path`.
Transcript transcribeOn(CpuPath path, const std::filesystem::path& model, int maxTokens) {
  test::ChildProcess child({VELQUARIN_PATH_TRANSCRIBER, model.string(), (test::testDataDir() / "jfk.wav").string(), "5",
                            std::to_string(maxTokens)},
                           {{"VELQUARIN_CPU_PATH", cpuPathName(path)}});
  Transcript t;
  while (std::optional<std::string> line = child.readLine(std::chrono::minutes(5))) {
    if (line->rfind("path ", 0) == 0) {
      t.path = line->substr(5);
      continue;
    }
    std::istringstream in(*line);
    int id = 0;
    double p = 0;
    if (in >> id >> p) {
      t.ids.push_back(id);
      t.probabilities.push_back(p);
    }
  }
  EXPECT_EQ(child.waitForExit(std::chrono::seconds(30)), 0) << "transcriber on " << cpuPathName(path);
  return t;
}

// A small model of each quantised type (and f16), greedy on every path this
// processor has. The vector paths add the same floats in the same order, so
// they give the best path's tokens with the same probabilities, to the last
// printed digit. The activations are quantised to 8 bits before each
// product, so a random model amplifies any other order (a value that rounds
// the other way moves by a whole step). The scalar path keeps its own order
// and its own exponentials: the same tokens, probabilities near.
TEST(CpuPathsIntegration, EveryWeightTypeGivesTheSameTokensOnEveryPath) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-small.bin");
  VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  constexpr int kTokens = 48;
  struct TypeCase {
    int32_t ftype;
    const char* name;
  };
  const TypeCase types[] = {{2, "q4_0"}, {3, "q4_1"}, {8, "q5_0"}, {9, "q5_1"}, {7, "q8_0"}, {1, "f16"}};
  const std::vector<CpuPath> paths = processorPaths();
  test::TempDir dir;
  for (const TypeCase& c : types) {
    SCOPED_TRACE(c.name);
    test::SyntheticWhisperOptions options;
    options.header = header;
    options.ftype = c.ftype;
    options.nState = 256;
    options.nHead = 4;
    options.nAudioLayer = 2;
    options.nTextLayer = 2;
    const std::filesystem::path model = dir.path() / (std::string(c.name) + ".bin");
    test::writeSyntheticWhisperModel(model, options);
    const Transcript best = transcribeOn(paths.back(), model, kTokens);
    ASSERT_EQ(best.path, cpuPathName(paths.back()));
    ASSERT_GE(best.ids.size(), static_cast<size_t>(kTokens));
    for (size_t i = 0; i + 1 < paths.size(); ++i) {
      const Transcript t = transcribeOn(paths[i], model, kTokens);
      SCOPED_TRACE(cpuPathName(paths[i]));
      EXPECT_EQ(t.path, cpuPathName(paths[i]));
      EXPECT_EQ(t.ids, best.ids);
      for (size_t k = 0; k < std::min(t.probabilities.size(), best.probabilities.size()); ++k) {
        if (paths[i] == CpuPath::Scalar) {
          EXPECT_NEAR(t.probabilities[k], best.probabilities[k], 2e-2) << "token " << k;
        } else {
          EXPECT_EQ(t.probabilities[k], best.probabilities[k]) << "token " << k;
        }
      }
    }
  }
}

TEST(CpuPaths, AnUnknownPathStopsTheProgramWithItsReason) {
  test::ChildProcess child({"/bin/sh", "-c", "exec \"$0\" x x 1 1 2>&1", VELQUARIN_PATH_TRANSCRIBER},
                           {{"VELQUARIN_CPU_PATH", "avx3"}});
  std::string output;
  while (std::optional<std::string> line = child.readLine(std::chrono::seconds(30))) output += *line + "\n";
  EXPECT_EQ(child.waitForExit(std::chrono::seconds(30)), 2);
  EXPECT_NE(output.find("VELQUARIN_CPU_PATH=\"avx3\" names no kernel path"), std::string::npos) << output;
  EXPECT_EQ(output.find("path "), std::string::npos) << "nothing ran: " << output;
}

}  // namespace
}  // namespace velquarin::compute
