/*
 * Counts the entries of /proc/self/task and /proc/self/fd to get thread and descriptor counts. It
 * polls both every 10 ms until each is at or below its bound, or until the timeout passes.
 */
#include "support/process_probe.h"

#include <filesystem>
#include <thread>

namespace velquarin::test {
namespace {

std::size_t entries(const char* folder) {
  std::size_t count = 0;
  std::error_code ec;
  // If the folder cannot be opened or a step fails, counting stops with what was seen so far; that
  // is 0 if the open itself failed.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

}  // namespace

std::size_t threadCount() { return entries("/proc/self/task"); }

// The iterator's own descriptor is counted too, the same in every call.
std::size_t openDescriptorCount() { return entries("/proc/self/fd"); }

bool waitForCountsAtMost(std::size_t threads, std::size_t descriptors, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Both counts are checked before the deadline, so even a zero timeout checks once.
    if (threadCount() <= threads && openDescriptorCount() <= descriptors) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velquarin::test
