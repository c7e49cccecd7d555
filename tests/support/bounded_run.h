// Runs a call that a fault could make wait for ever (a named pipe opened for
// reading) or read without end (a link to /dev/zero) in a child process, so
// that such a fault fails its one test instead of hanging the suite or
// filling the machine's memory. The child is killed at either bound.
//
//   const test::BoundedRun run = test::runBounded([&] { return loadError(path); });
//   ASSERT_TRUE(run.finished) << run.why;
//   EXPECT_NE(run.text.find("named pipe"), std::string::npos);
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace velquarin::test {

struct BoundedRun {
  bool finished = false;  // the call returned within both bounds
  std::string text;       // what it returned
  std::string why;        // otherwise: the bound it crossed
};

// Forks; the child runs `call` (which must not use test assertions) and
// sends back its text. The child is killed once it has run for `limit` or
// holds `maxGrowthBytes` more memory than this process did.
BoundedRun runBounded(const std::function<std::string()>& call,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::size_t maxGrowthBytes = std::size_t{1} << 30);

// Makes a named pipe at `path` (nothing ever writes to it).
void makeNamedPipe(const std::filesystem::path& path);

// The shapes in which a file a program reads at start makes it wait for ever
// or read without end, and what a refusal of each says.
enum class Unbounded { namedPipe, linkToDevZero, sparseGiB };
inline constexpr Unbounded kUnboundedShapes[] = {Unbounded::namedPipe, Unbounded::linkToDevZero, Unbounded::sparseGiB};
const char* shapeName(Unbounded shape);
// A piece of the reason a reader gives for refusing it: "a named pipe", "a
// device", "1073741824 bytes long".
const char* refusalOf(Unbounded shape);
// Makes `path` such a file (the sparse one takes no room on the disk).
void makeUnboundedFile(const std::filesystem::path& path, Unbounded shape);

}  // namespace velquarin::test
