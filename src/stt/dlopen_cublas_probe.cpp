// The cuBLAS probe through the dynamic loader.
#include <dlfcn.h>

#include "core/log.h"
#include "stt/cublas_probe.h"

namespace velquarin::stt {
namespace {
constexpr const char* kChannel = "cudaRuntime";
}

bool probeSharedLibrary(const char* soname) {
  // Never closed: a GPU back end loaded later must find it resident.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    core::logWarn(kChannel, "cuBLAS not on this machine \u2014 the GPU path is unavailable, CPU only",
                  core::logField("dll", soname));
    return false;
  }
  core::logInfo(kChannel, "cuBLAS found", core::logField("dll", soname));
  return true;
}

bool probeCublas() { return probeSharedLibrary(kCublasLibrary); }

bool hasCublas() {
  if constexpr (!kRuntimeHasGpuPath) return false;
  static const bool found = probeCublas();
  return found;
}

}  // namespace velquarin::stt
