// Counts of the test process's own threads and open file descriptors, to
// show that a component leaves none behind.
#pragma once

#include <chrono>
#include <cstddef>

namespace velquarin::test {

std::size_t threadCount();
std::size_t openDescriptorCount();

// Polls until both counts are at most the given ones (threads end and
// sockets close a moment after the call that ends them returns).
bool waitForCountsAtMost(std::size_t threads, std::size_t descriptors,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace velquarin::test
