// The GPU probe of the local engines: can this machine load cuBLAS?
#pragma once

#include <functional>

namespace velquarin::stt {

// The CUDA 13 toolkit's cuBLAS, found through the normal library search.
inline constexpr const char* kCublasLibrary = "libcublas.so.13";

// Whether cuBLAS loads on this machine. The first call probes; every later
// call, from any thread, returns that answer.
bool hasCublas();

// Loads cuBLAS and keeps it loaded for the process, so that a GPU back end
// finds it; logs the outcome on "cudaRuntime".
bool probeCublas();

// probeCublas for any library name (the log lines name it).
bool probeSharedLibrary(const char* soname);

// How an engine asks about the GPU; engines take one so tests can answer for it.
using GpuProbe = std::function<bool()>;

}  // namespace velquarin::stt
