// What the processor reports, read once at start-up, narrowed to the kernel
// path asked for. Every kernel that has a vector form asks here, so the
// choice is made at run time from one probe. AMX is deliberately absent:
// these machines report it, but it traps.
//
// VELQUARIN_CPU_PATH (read once, at the first question) makes the runtime
// take a smaller set of kernels than the processor has, so that the paths
// other processors take run, and are tested, on this one:
//   avx512     everything the processor has (the default)
//   avx2-vnni  AVX2, FMA, F16C and AVX-VNNI: no AVX-512
//   avx2       AVX2, FMA and F16C only
//   scalar     no vector kernels at all
// A feature the processor lacks is never taken: a path beyond it falls back
// to the best one it has, and says so once on stderr. Any other value stops
// the program with a message, so a misspelt request never runs the wrong path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velquarin::compute {

struct CpuFeatures {
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512vl = false;
  bool avx512bw = false;
  bool avx512vnni = false;  // EVEX vpdpbusd, usable on 256-bit vectors with avx512vl
  bool avx512vbmi = false;  // vpermb: any byte of a 512-bit register to any place
  bool gfni = false;        // gf2p8affineqb: any bit matrix applied to every byte
  bool avxVnni = false;     // VEX vpdpbusd
};

// The kernel families, the smallest first.
enum class CpuPath { Scalar, Avx2, Avx2Vnni, Avx512 };
const char* cpuPathName(CpuPath path);
std::optional<CpuPath> parseCpuPath(std::string_view name);

// The best path a processor with these features runs.
CpuPath bestCpuPath(const CpuFeatures& processor);
// The processor's features with those beyond `path` cleared.
CpuFeatures featuresUpTo(const CpuFeatures& processor, CpuPath path);

// What a request (the variable's value, null when unset) makes of a
// processor: the features the kernels may use and the path they make, or an
// error for a value that names no path. `note` says why the path taken is
// not the one asked for.
struct CpuPathChoice {
  CpuFeatures features;
  CpuPath path = CpuPath::Scalar;
  std::string note;
  std::string error;
};
CpuPathChoice chooseCpuPath(const char* request, const CpuFeatures& processor);

// The processor's own report, unnarrowed.
const CpuFeatures& processorFeatures();
// What the kernels may use, and the path that makes.
const CpuFeatures& cpuFeatures();
CpuPath activeCpuPath();

}  // namespace velquarin::compute
