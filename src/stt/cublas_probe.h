// The GPU probe of the local engines: can this machine load cuBLAS?
#pragma once

#include <functional>

namespace velquarin::stt {

// The CUDA 13 toolkit's cuBLAS, found through the normal library search.
inline constexpr const char* kCublasLibrary = "libcublas.so.13";

// Whether this build's speech runtime has a GPU back end that cuBLAS could
// serve. It computes on the processor only.
inline constexpr bool kRuntimeHasGpuPath = false;

// Whether a local engine can use cuBLAS here. Without a GPU path in this
// build, false without loading anything (cuBLAS maps tens of megabytes and
// takes seconds to load, for nothing). Otherwise the first call probes and
// every later call, from any thread, returns that answer.
bool hasCublas();

// Loads cuBLAS and keeps it loaded for the process, so that a GPU back end
// finds it; logs the outcome on "cudaRuntime".
bool probeCublas();

// probeCublas for any library name (the log lines name it).
bool probeSharedLibrary(const char* soname);

// How an engine asks about the GPU; engines take one so tests can answer for it.
using GpuProbe = std::function<bool()>;

}  // namespace velquarin::stt
