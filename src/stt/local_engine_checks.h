// What both local engines check before they load a model, and how they time it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "stt/cublas_probe.h"

namespace velquarin::stt {

// Whether the model's file or folder is there; a failing query throws the
// file system's own error (naming "exists" and the path).
bool modelPathExists(const std::filesystem::path& path);

// With the GPU forced (mode 1) and no cuBLAS, throws the error that says so.
void requireGpuWhenForced(std::int32_t gpuMode, const GpuProbe& gpuProbe);

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace velquarin::stt
