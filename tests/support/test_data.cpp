/*
 * Finds and reads the tests' data files and gives a test its own temporary folder. Paths come from
 * the environment first and from macros fixed at build time otherwise. Reads and writes report no
 * errors, so an unreadable file reads as empty. TempDir claims a random name under the system temp
 * folder and deletes the whole tree when destroyed.
 */
#include "support/test_data.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace velquarin::test {

std::filesystem::path testDataDir() {
  // A set, non-empty VELQUARIN_TEST_DATA_DIR wins; an empty value falls through to the built-in
  // path.
  if (const char* dir = std::getenv("VELQUARIN_TEST_DATA_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::error_code ec;
  auto dir = std::filesystem::weakly_canonical(VELQUARIN_TEST_DATA_DIR, ec);
  // If canonicalising fails, the built-in path is returned as written.
  return ec ? std::filesystem::path(VELQUARIN_TEST_DATA_DIR) : dir;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool testDataRequired() {
  const char* value = std::getenv("VELQUARIN_REQUIRE_TEST_DATA");
  // Only the exact value "1" counts; "true" or "yes" leave the data optional.
  return value != nullptr && std::string_view(value) == "1";
}

std::string numpyPython() { return VELQUARIN_NUMPY_PYTHON; }

TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name already exists, so up to 100 random names are
  // tried before giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("velquarin-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the folder is already gone.
  std::filesystem::remove_all(path_, ec);
}

std::vector<float> readFloats(const std::filesystem::path& path) {
  const std::string bytes = readAll(path);
  // Trailing bytes that do not fill a whole float are dropped: a 10-byte file gives 2 values.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

}  // namespace velquarin::test
