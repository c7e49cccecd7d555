#include "stt/local_engine_checks.h"

#include <stdexcept>
#include <system_error>

namespace velquarin::stt {

bool modelPathExists(const std::filesystem::path& path) {
  std::error_code error;
  const bool found = std::filesystem::exists(path, error);
  if (error) throw std::filesystem::filesystem_error("exists", path, error);
  return found;
}

void requireGpuWhenForced(std::int32_t gpuMode, const GpuProbe& gpuProbe) {
  if (gpuMode == 1 && !gpuProbe()) {
    // Without a GPU path cuBLAS is never looked for, so it is not what is
    // missing; the engine dialog shows its GPU row for this mode.
    if constexpr (!kRuntimeHasGpuPath) {
      throw std::runtime_error(
          "GPU is forced on, but this build of Velquarin runs on the processor only \u2014 choose Auto or No "
          "for CUDA on the Advanced page of the engine's settings");
    }
    throw std::runtime_error(
        "GPU is forced on, but this machine has no cuBLAS \u2014 install the CUDA Toolkit or switch the engine to "
        "CPU");
  }
}

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velquarin::stt
