/*
 * Tests the model-file layer: ByteReader's bounded reads, parsing of tensor records from
 * hand-built bytes, opening and mapping files, refusal of non-regular paths and oversized text
 * files, and large-page allocation. The helpers build records in the little-endian layout the
 * reader expects, so each damaged case differs from a good record in one field or in its length.
 * Failures are matched by a piece of the error text, except for the path refusals, whose whole
 * wording is compared.
 */
#include "whisper/model_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <vector>

#include "support/bounded_run.h"
#include "support/test_data.h"

namespace velquarin::whisper {
namespace {

void putI32(std::vector<unsigned char>& out, std::int32_t v) {
  // Writes the two's-complement bits least significant byte first. Casting through uint32_t makes
  // the shift defined for negatives such as -5.
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(static_cast<std::uint32_t>(v) >> (8 * b)));
}

// Lays out a record as three int32 fields (dimension count, name length and type), then one int32
// per dimension, the name bytes, and dataBytes filler bytes. The data length is separate from the
// shape, so a case can give too few bytes for its shape.
std::vector<unsigned char> record(std::vector<std::int32_t> ne, std::int32_t type, const std::string& name,
                                  std::size_t dataBytes) {
  std::vector<unsigned char> out;
  putI32(out, static_cast<std::int32_t>(ne.size()));
  putI32(out, static_cast<std::int32_t>(name.size()));
  putI32(out, type);
  for (auto n : ne) putI32(out, n);
  out.insert(out.end(), name.begin(), name.end());
  for (std::size_t i = 0; i < dataBytes; ++i) out.push_back(static_cast<unsigned char>(i));
  return out;
}

TEST(ModelFile, ReaderReadsFieldsAndRefusesShortReadsWithoutMoving) {
  std::vector<unsigned char> bytes;
  putI32(bytes, -5);
  putI32(bytes, 3);
  bytes.insert(bytes.end(), {'a', 'b', 'c'});
  float f = 1.5f;
  unsigned char fb[4];
  std::memcpy(fb, &f, 4);
  bytes.insert(bytes.end(), fb, fb + 4);
  // The reader holds 4 + 4 + 3 + 4 = 15 bytes: an int32, a length-prefixed string and one float.
  ByteReader in(bytes.data(), bytes.size());
  std::int32_t i = 0;
  ASSERT_TRUE(in.readI32(i));
  EXPECT_EQ(i, -5);
  std::string text;
  ASSERT_TRUE(in.readString(text));
  EXPECT_EQ(text, "abc");
  float values[2];
  // Two floats need 8 bytes but only 4 remain. The failed read must leave the position unchanged,
  // so the single-float read that follows still sees 1.5.
  EXPECT_FALSE(in.readF32Array(values, 2));
  EXPECT_EQ(in.remaining(), 4u);
  ASSERT_TRUE(in.readF32(values[0]));
  EXPECT_EQ(values[0], 1.5f);
  EXPECT_TRUE(in.atEnd());
  EXPECT_FALSE(in.readI32(i));
  EXPECT_FALSE(in.skip(1));

  // A string length past the end, or above the limit, fails and keeps the position.
  std::vector<unsigned char> longString;
  putI32(longString, 100);
  longString.push_back('x');
  ByteReader cut(longString.data(), longString.size());
  EXPECT_FALSE(cut.readString(text));
  EXPECT_EQ(cut.offset(), 0u);
  // With a cap of 0, the length of 100 is refused before the missing bytes matter.
  EXPECT_FALSE(cut.readString(text, 0));
}

TEST(ModelFile, TensorRecordsGoodAndDamaged) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool ok;
    const char* errorPiece;
  };
  auto truncated = [](std::vector<unsigned char> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  // The good record has 12 header bytes, 8 bytes of shape, 1 name byte and 16 data bytes (4 × 2
  // elements at 2 bytes each, since type 1 reads as F16). Cutting it at 8 lands inside the header,
  // at 14 inside the shape, and at 20 just before the name.
  const auto good = record({4, 2}, 1, "w", 16);
  // clang-format off
  const Case cases[] = {
      {"f16 matrix", good, true, ""},
      {"scalar (no dims)", record({}, 0, "bias", 4), true, ""},
      {"q8_0 row", record({64}, 8, "q", 68), true, ""},
      {"cut in header", truncated(good, 8), false, "header"},
      {"cut in shape", truncated(good, 14), false, "shape"},
      {"cut in name", truncated(good, 20), false, "name"},
      {"cut in data", truncated(good, good.size() - 1), false, "data of 'w'"},
      {"unknown type", record({4}, 4, "w", 16), false, "unknown tensor type 4"},
      {"k-quant type", record({256}, 12, "w", 16), false, "unknown tensor type 12"},
      {"five dims", record({1, 1, 1, 1, 1}, 0, "w", 4), false, "dimension count"},
      {"negative dims", [] { auto v = record({}, 0, "w", 4); v[0] = 0xff; v[1] = v[2] = v[3] = 0xff; return v; }(), false, "dimension count"},
      {"zero dim", record({0, 3}, 0, "w", 0), false, "bad dimension 0"},
      {"negative dim", record({-3}, 0, "w", 0), false, "bad dimension"},
      {"empty name", record({1}, 0, "", 4), false, "name length"},
      {"partial block", record({48}, 2, "w", 27), false, "whole number"},
      {"huge shape", record({0x7fffffff, 0x7fffffff, 0x7fffffff}, 0, "w", 0), false, "overflows"},
  };
  // clang-format on
  for (const auto& c : cases) {
    ByteReader in(c.bytes.data(), c.bytes.size());
    TensorRecord tensor;
    std::string error;
    const bool ok = readTensorRecord(in, tensor, error);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.errorPiece), std::string::npos) << c.what << ": " << error;
    }
    // A record that parses must consume exactly its bytes, data included.
    if (ok) {
      EXPECT_TRUE(in.atEnd()) << c.what;
    }
  }
  ByteReader in(good.data(), good.size());
  TensorRecord tensor;
  std::string error;
  ASSERT_TRUE(readTensorRecord(in, tensor, error));
  EXPECT_EQ(tensor.name, "w");
  EXPECT_EQ(tensor.type, compute::TensorType::F16);
  EXPECT_TRUE(tensor.hasShape({4, 2}));
  // hasShape ignores trailing dimensions of 1 but not the order of dimensions.
  EXPECT_TRUE(tensor.hasShape({4, 2, 1}));
  EXPECT_FALSE(tensor.hasShape({2, 4}));
  EXPECT_EQ(tensor.elements(), 8);
  EXPECT_EQ(tensor.bytes, 16u);
}

TEST(ModelFile, OpenMapsFileAndFailsCleanly) {
  test::TempDir dir;
  std::string error;
  // Each failure returns null and sets error: a missing path, a directory, and an empty file.
  EXPECT_EQ(ModelFile::open(dir.path() / "missing.bin", error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  EXPECT_EQ(ModelFile::open(dir.path(), error), nullptr);
  std::ofstream(dir.path() / "empty.bin").close();
  EXPECT_EQ(ModelFile::open(dir.path() / "empty.bin", error), nullptr);
  EXPECT_NE(error.find("empty"), std::string::npos);

  {
    std::ofstream out(dir.path() / "magic.bin", std::ios::binary);
    out.write("lmggXYZ", 7);
  }
  auto file = ModelFile::open(dir.path() / "magic.bin", error);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size(), 7u);
  ByteReader in = file->reader();
  // readMagic consumes the first 4 of the 7 bytes. A reader started one byte later sees a
  // different word and fails with "bad magic".
  EXPECT_TRUE(readMagic(in, error));
  EXPECT_EQ(in.remaining(), 3u);
  ByteReader wrong(file->data() + 1, 4);
  EXPECT_FALSE(readMagic(wrong, error));
  EXPECT_NE(error.find("bad magic"), std::string::npos);
}

// A path that names a named pipe, a link to a device or a folder is refused
// at once with what it is (opened as a file, the pipe would wait for a
// writer for ever and the device would never end); a text file is read
// whole up to its bound and refused, with its size, past it.
TEST(ModelFile, OnlyRegularFilesAreReadAndTextFilesWithinTheirBound) {
  test::TempDir dir;
  test::makeNamedPipe(dir.path() / "pipe.bin");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.bin");
  std::filesystem::create_directory(dir.path() / "folder.bin");
  struct Case {
    const char* name;
    const char* kind;
  };
  for (const Case& c :
       {Case{"pipe.bin", "a named pipe"}, Case{"zero.bin", "a device"}, Case{"folder.bin", "a folder"}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    // The checks run under a time bound, so if opening a pipe or device blocked, run.finished
    // would report it instead of the test hanging.
    const test::BoundedRun run = test::runBounded([&] {
      std::string modelError, text, textError;
      const bool opened = ModelFile::open(path, modelError) != nullptr;
      const bool read = readRegularFile(path, kMaxModelTextBytes, text, textError) == FileRead::read;
      return std::string(opened || read ? "read\n" : "") + modelError + "\n" + textError;
    });
    ASSERT_TRUE(run.finished) << run.why;
    const std::string expected = "cannot read " + path.string() + ": it is " + c.kind + ", not a regular file";
    // ModelFile::open and readRegularFile must refuse with the same message, and neither may
    // succeed, so the text is that message twice with no "read" line.
    EXPECT_EQ(run.text, expected + "\n" + expected);
  }

  const auto text = dir.path() / "vocabulary.json";
  std::string read, error;
  // A text file that does not exist gives missing, a result distinct from refused.
  EXPECT_EQ(readRegularFile(text, 1000, read, error), FileRead::missing);
  test::writeText(text, std::string(1001, 'x'));
  EXPECT_EQ(readRegularFile(text, 1000, read, error), FileRead::refused);
  EXPECT_EQ(error,
            "cannot read " + text.string() + ": it is 1001 bytes long, over the limit of 1000 bytes for such a file");
  // A bound equal to the file's size reads it, so the limit is inclusive.
  ASSERT_EQ(readRegularFile(text, 1001, read, error), FileRead::read) << error;
  EXPECT_EQ(read, std::string(1001, 'x'));
  // The bound itself: refused from the size alone, nothing read (the file is sparse).
  std::filesystem::resize_file(text, kMaxModelTextBytes + 1);
  EXPECT_EQ(readRegularFile(text, kMaxModelTextBytes, read, error), FileRead::refused);
  // The reported size is kMaxModelTextBytes + 1, the sparse length set above.
  EXPECT_NE(error.find("it is 67108865 bytes long"), std::string::npos) << error;
}

TEST(ModelFile, LargePageMemoryIsWholeAlignedPagesOrNothing) {
  // Pages here are 2 MiB. Each case pairs a request with the whole-page size it must round up to;
  // 5 pages plus 64 bytes becomes 6 pages.
  constexpr std::size_t kPage = std::size_t{2} << 20;
  struct Case {
    std::size_t asked, rounded;
  } cases[] = {{1, kPage}, {kPage - 1, kPage}, {kPage, kPage}, {kPage + 1, 2 * kPage}, {5 * kPage + 64, 6 * kPage}};
  for (const Case& c : cases) {
    std::size_t bytes = c.asked;
    // bytes carries the request in and the rounded size out.
    unsigned char* memory = allocateForLargePages(bytes);
    ASSERT_NE(memory, nullptr) << c.asked;
    EXPECT_EQ(bytes, c.rounded) << c.asked;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % kPage, 0u) << c.asked;
    std::memset(memory, 0x5a, bytes);  // the whole rounded size is usable
    adviseLargePages(memory, bytes);
    EXPECT_EQ(memory[bytes - 1], 0x5a);
    // The block is released with std::free, so it must come from an allocation std::free accepts.
    std::free(memory);
  }
  // A size that would wrap round when rounded up gets no memory, not a
  // block smaller than asked for.
  for (std::size_t asked : {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() - 10}) {
    std::size_t bytes = asked;
    EXPECT_EQ(allocateForLargePages(bytes), nullptr) << asked;
  }
}

}  // namespace
}  // namespace velquarin::whisper
