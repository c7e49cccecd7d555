// Access to the shared model and audio files the tests run on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velquarin::test {

// The folder that holds jfk.wav and the model files.
std::filesystem::path testDataDir();

// True when VELQUARIN_REQUIRE_TEST_DATA=1: missing data is then a failure, not a skip.
bool testDataRequired();

// The first python3 that imports numpy, or empty when there is none.
std::string numpyPython();

// The whole file as bytes; empty when it cannot be read.
std::string readAll(const std::filesystem::path& path);
// The file's bytes as float32 values (native order); empty when it cannot be read.
std::vector<float> readFloats(const std::filesystem::path& path);
// Replaces the file with exactly `text`.
void writeText(const std::filesystem::path& path, const std::string& text);

// A fresh, empty folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velquarin::test

// Declares `var` as the path of a data file; skips the test when the file is
// missing, or fails it when the data is required.
#define VELQUARIN_TEST_DATA_FILE(var, name)                                    \
  const std::filesystem::path var = ::velquarin::test::testDataDir() / (name); \
  if (!std::filesystem::exists(var)) {                                         \
    if (::velquarin::test::testDataRequired()) {                               \
      FAIL() << "missing test data " << var;                                   \
    }                                                                          \
    GTEST_SKIP() << "test data not present: " << var;                          \
  }

// Skips (or, when the data is required, fails) a test that needs NumPy.
#define VELQUARIN_REQUIRE_NUMPY(var)                                         \
  const std::string var = ::velquarin::test::numpyPython();                  \
  if (var.empty()) {                                                         \
    FAIL() << "no python3 with numpy found; install Debian's python3-numpy"; \
  }
