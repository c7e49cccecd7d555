/*
 * Reads the processor's features once and narrows them to the kernel path that VELQUARIN_CPU_PATH
 * asks for, caching both in function-local statics. processorFeatures runs probe once.
 * activeChoice passes the variable and that report to chooseCpuPath, then either stops the program
 * on an error or prints a note and keeps the result. cpuFeatures and activeCpuPath only read that
 * cached choice. chooseCpuPath, bestCpuPath and featuresUpTo read no global state, so they can be
 * run on made-up feature sets.
 */
#include "compute/cpu_features.h"

#include <cstdio>
#include <cstdlib>

namespace velquarin::compute {
namespace {

constexpr const char* kVariable = "VELQUARIN_CPU_PATH";

CpuFeatures probe() {
  CpuFeatures f;
  // Sets up the data that __builtin_cpu_supports reads; without it, a probe during static
  // initialisation (as kVector in the activation kernels does) could read it before it is filled
  // in.
  __builtin_cpu_init();
  f.avx = __builtin_cpu_supports("avx");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.f16c = __builtin_cpu_supports("f16c");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
  f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  f.gfni = __builtin_cpu_supports("gfni");
  f.avxVnni = __builtin_cpu_supports("avxvnni");
  return f;
}

struct ActiveChoice {
  CpuFeatures features;
  CpuPath path;
};

const ActiveChoice& activeChoice() {
  // A function-local static is initialised once, even with several threads calling, so the
  // variable is read only at the first call and later changes to it have no effect.
  static const ActiveChoice choice = [] {
    const CpuPathChoice c = chooseCpuPath(std::getenv(kVariable), processorFeatures());
    if (!c.error.empty()) {
      std::fprintf(stderr, "velquarin: %s\n", c.error.c_str());
      // Exit status 2 marks a request that names no path.
      std::exit(2);
    }
    if (!c.note.empty()) std::fprintf(stderr, "velquarin: %s\n", c.note.c_str());
    return ActiveChoice{c.features, c.path};
  }();
  return choice;
}

}  // namespace

const char* cpuPathName(CpuPath path) {
  switch (path) {
    case CpuPath::Scalar: return "scalar";
    case CpuPath::Avx2: return "avx2";
    case CpuPath::Avx2Vnni: return "avx2-vnni";
    case CpuPath::Avx512: return "avx512";
  }
  return "?";
}

std::optional<CpuPath> parseCpuPath(std::string_view name) {
  // Candidates are tried in enum order and must match exactly, so "AVX2" or " avx2" names no path.
  for (CpuPath path : {CpuPath::Scalar, CpuPath::Avx2, CpuPath::Avx2Vnni, CpuPath::Avx512}) {
    if (name == cpuPathName(path)) return path;
  }
  return std::nullopt;
}

CpuPath bestCpuPath(const CpuFeatures& p) {
  // The vector kernels all need AVX2, FMA and F16C together.
  if (!(p.avx && p.avx2 && p.fma && p.f16c)) return CpuPath::Scalar;
  if (p.avx512f) return CpuPath::Avx512;
  return p.avxVnni ? CpuPath::Avx2Vnni : CpuPath::Avx2;
}

// Each smaller path clears everything the path above it clears, plus more, so the returns fall
// through from most to fewest features.
CpuFeatures featuresUpTo(const CpuFeatures& processor, CpuPath path) {
  CpuFeatures f = processor;
  if (path == CpuPath::Avx512) return f;
  f.avx512f = f.avx512vl = f.avx512bw = f.avx512vnni = f.avx512vbmi = f.gfni = false;
  if (path == CpuPath::Avx2Vnni) return f;
  f.avxVnni = false;
  if (path == CpuPath::Avx2) return f;
  f.avx = f.avx2 = f.fma = f.f16c = false;
  return f;
}

CpuPathChoice chooseCpuPath(const char* request, const CpuFeatures& processor) {
  CpuPathChoice c;
  const CpuPath best = bestCpuPath(processor);
  CpuPath wanted = best;
  if (request != nullptr && *request != '\0') {
    const std::optional<CpuPath> parsed = parseCpuPath(request);
    if (!parsed) {
      c.error = std::string(kVariable) + "=\"" + request +
                "\" names no kernel path; use avx512, avx2-vnni, avx2 or scalar, or leave it unset";
      return c;
    }
    wanted = *parsed;
  }
  // Takes the smaller of request and best, relying on the enum being ordered smallest first:
  // avx512 asked of an AVX2-only processor gives Avx2.
  c.path = wanted <= best ? wanted : best;
  // avx2-vnni asked of a processor with AVX-512 but no AVX-VNNI takes avx2.
  c.features = featuresUpTo(processor, c.path);
  // Recomputing from the narrowed features means an unset request (wanted = best) always comes
  // back unchanged, so no note is printed.
  c.path = bestCpuPath(c.features);
  if (c.path != wanted) {
    c.note = std::string(kVariable) + "=" + cpuPathName(wanted) + ": this processor has no " + cpuPathName(wanted) +
             " kernels; taking " + cpuPathName(c.path);
  }
  return c;
}

// The raw report; the variable never affects it.
const CpuFeatures& processorFeatures() {
  static const CpuFeatures features = probe();
  return features;
}

const CpuFeatures& cpuFeatures() { return activeChoice().features; }

CpuPath activeCpuPath() { return activeChoice().path; }

}  // namespace velquarin::compute
