// The kernel path switch: what a request makes of a processor, that every
// dispatcher follows the path in use, and what the paths give a whole model.
#include "compute/cpu_features.h"
#include "compute/kernels.h"
#include "compute/quantized_dot.h"
#include "compute/vector_kernels.h"
#include "support/child_process.h"
#include "support/test_data.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velquarin::whisper {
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
}  // namespace velquarin::whisper
