/*
 * Turns a model file into reads that check their bounds. ModelFile::open reads the whole file into
 * a buffer rounded up to 2 MiB pages, then advises large pages for it. A ByteReader walks that
 * buffer and checks the remaining length before each read moves its offset. readMagic and
 * readTensorRecord build on ByteReader, and each TensorRecord they fill is a view into the buffer.
 * tensorToF32 converts such a view row by row, and release hands back whole pages of bytes that
 * have already been copied out.
 */
#include "whisper/model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

namespace velquarin::whisper {
namespace {

// Longest tensor name accepted; readTensorRecord rejects longer names, and empty ones, before it
// reads any name bytes.
constexpr std::size_t kMaxTensorName = 1024;

// Assembles a little-endian u32 with shifts, so the result depends neither on host byte order nor
// on the alignment of p; bytes 01 02 00 00 give 0x201, which is 513.
std::uint32_t decodeU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// count is compared with remaining() before any pointer arithmetic, so a huge count from a damaged
// header fails instead of wrapping. The view aliases the buffer and lives only as long as it.
bool ByteReader::readBytes(std::size_t count, const unsigned char*& bytes) {
  if (count > remaining()) return false;
  bytes = data_ + offset_;
  offset_ += count;
  return true;
}

// A readBytes whose view is thrown away, so it has the same bound and leaves the offset unchanged
// on failure.
bool ByteReader::skip(std::size_t count) {
  const unsigned char* ignored = nullptr;
  return readBytes(count, ignored);
}

bool ByteReader::readU32(std::uint32_t& value) { return readU32Array(&value, 1); }

bool ByteReader::readI32(std::int32_t& value) { return readI32Array(&value, 1); }

bool ByteReader::readF32(float& value) { return readF32Array(&value, 1); }

// Dividing remaining() by 4, instead of multiplying count by 4, keeps the test free of overflow;
// with 10 bytes left, a count of 2 passes (2 <= 2) and a count of 3 fails.
bool ByteReader::readU32Array(std::uint32_t* values, std::size_t count) {
  if (count > remaining() / 4) return false;
  const unsigned char* p = data_ + offset_;
  for (std::size_t i = 0; i < count; ++i) values[i] = decodeU32(p + 4 * i);
  offset_ += 4 * count;
  return true;
}

bool ByteReader::readI32Array(std::int32_t* values, std::size_t count) {
  if (count > remaining() / 4) return false;
  const unsigned char* p = data_ + offset_;
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<std::int32_t>(decodeU32(p + 4 * i));
  offset_ += 4 * count;
  return true;
}

// The bits are copied with memcpy to reinterpret them as a float; NaN and infinity pass through as
// they are.
bool ByteReader::readF32Array(float* values, std::size_t count) {
  if (count > remaining() / 4) return false;
  const unsigned char* p = data_ + offset_;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t bits = decodeU32(p + 4 * i);
    std::memcpy(&values[i], &bits, 4);
  }
  offset_ += 4 * count;
  return true;
}

// Any failure restores offset_ to start, so even a readable length prefix followed by an overlong
// or cut body leaves the reader where it was; a length of 300 with maxLength 256 fails without
// consuming the four length bytes.
bool ByteReader::readString(std::string& text, std::size_t maxLength) {
  const std::size_t start = offset_;
  std::uint32_t length = 0;
  if (!readU32(length)) return false;
  const unsigned char* bytes = nullptr;
  if (length > maxLength || !readBytes(length, bytes)) {
    offset_ = start;
    return false;
  }
  text.assign(reinterpret_cast<const char*>(bytes), length);
  return true;
}

// Pads the given shape with 1s up to four dimensions and compares all four; {128} matches ne
// {128,1,1,1}, and a list of more than four never matches.
bool TensorRecord::hasShape(std::initializer_list<std::int64_t> shape) const {
  if (shape.size() > 4) return false;
  std::array<std::int64_t, 4> expected{1, 1, 1, 1};
  std::size_t i = 0;
  for (const std::int64_t n : shape) expected[i++] = n;
  return expected == ne;
}

bool readMagic(ByteReader& in, std::string& error) {
  std::uint32_t magic = 0;
  if (!in.readU32(magic)) {
    error = "file too short for the magic number";
    return false;
  }
  if (magic != kGgmlMagic) {
    char text[64];
    std::snprintf(text, sizeof text, "bad magic 0x%08x (not a ggml model file)", magic);
    error = text;
    return false;
  }
  return true;
}

// Reads the header, checks the counts and the type, reads the shape, multiplies out the element
// count, reads the name, then takes a view of the data. When it fails, the reader stays wherever
// the failing step left it, and the message carries the byte offset where the record began.
bool readTensorRecord(ByteReader& in, TensorRecord& tensor, std::string& error) {
  const std::size_t start = in.offset();
  auto fail = [&](std::string message) {
    error = "tensor record at byte " + std::to_string(start) + ": " + std::move(message);
    return false;
  };
  std::int32_t head[3];  // n_dims, name length, type
  if (!in.readI32Array(head, 3)) return fail("file ends inside the record header");
  const std::int32_t nDims = head[0];
  const std::int32_t nameLength = head[1];
  if (nDims < 0 || nDims > 4) return fail("bad dimension count " + std::to_string(nDims));
  if (nameLength <= 0 || static_cast<std::size_t>(nameLength) > kMaxTensorName) {
    return fail("bad name length " + std::to_string(nameLength));
  }
  const auto type = compute::tensorTypeFromId(head[2]);
  if (!type) return fail("unknown tensor type " + std::to_string(head[2]));

  // Dimensions past nDims stay 1, so a record with nDims 0 holds a single element.
  std::int32_t dims[4] = {1, 1, 1, 1};
  if (!in.readI32Array(dims, static_cast<std::size_t>(nDims))) return fail("file ends inside the shape");
  std::int64_t elements = 1;
  for (int i = 0; i < 4; ++i) {
    if (dims[i] < 1) return fail("bad dimension " + std::to_string(dims[i]));
    // Each factor is below 2^31, so the check keeps the product below 2^62.
    if (elements > (std::numeric_limits<std::int64_t>::max() >> 2) / dims[i]) {
      return fail("element count overflows");
    }
    elements *= dims[i];
  }
  const unsigned char* name = nullptr;
  if (!in.readBytes(static_cast<std::size_t>(nameLength), name)) return fail("file ends inside the name");

  // Byte size of one ne[0]-long row in the tensor's storage type; empty when ne[0] does not split
  // into whole blocks of that type.
  const auto row = compute::rowBytes(*type, dims[0]);
  if (!row)
    return fail("row of " + std::to_string(dims[0]) + " values is not a whole number of " +
                compute::tensorTypeName(*type) + " blocks");
  // The division is exact because elements is a product that includes dims[0]; the check below
  // divides instead of multiplying, so it cannot overflow.
  const std::uint64_t rowCount = static_cast<std::uint64_t>(elements / dims[0]);
  if (*row != 0 && rowCount > std::numeric_limits<std::size_t>::max() / *row) {
    return fail("data size overflows");
  }
  // A row of R bytes times the row count; a 16-byte row with dims {4,3,1,1} gives 48 bytes.
  const std::size_t bytes = *row * rowCount;
  const unsigned char* data = nullptr;
  // The name is stored before failing so that the message can name the tensor whose data is cut
  // off; no other field of tensor is set.
  if (!in.readBytes(bytes, data)) {
    tensor.name.assign(reinterpret_cast<const char*>(name), static_cast<std::size_t>(nameLength));
    return fail("file ends inside the data of '" + tensor.name + "'");
  }
  tensor.name.assign(reinterpret_cast<const char*>(name), static_cast<std::size_t>(nameLength));
  tensor.type = *type;
  tensor.nDims = nDims;
  for (int i = 0; i < 4; ++i) tensor.ne[static_cast<std::size_t>(i)] = dims[i];
  tensor.data = data;
  tensor.bytes = bytes;
  return true;
}

// rowSize is recovered as bytes / rows(), the same row size readTensorRecord multiplied in. Each
// row goes through dequantizeRow separately, reading rowSize bytes and writing ne[0] floats at r *
// ne[0].
void tensorToF32(const TensorRecord& tensor, float* out) {
  const std::int64_t rowLength = tensor.ne[0];
  const std::size_t rowSize = tensor.bytes / static_cast<std::size_t>(tensor.rows());
  for (std::int64_t r = 0; r < tensor.rows(); ++r) {
    compute::dequantizeRow(tensor.type, tensor.data + static_cast<std::size_t>(r) * rowSize, out + r * rowLength,
                           rowLength);
  }
}

// The guard keeps the rounding from overflowing. A size of zero becomes one page, and 5 MiB rounds
// to 6 MiB; the rounding also makes the size a multiple of the alignment, as aligned_alloc
// requires.
unsigned char* allocateForLargePages(std::size_t& bytes) {
  constexpr std::size_t kPage = std::size_t{2} << 20;
  if (bytes > std::numeric_limits<std::size_t>::max() - kPage) return nullptr;
  bytes = (std::max<std::size_t>(bytes, 1) + kPage - 1) / kPage * kPage;
  return static_cast<unsigned char*>(std::aligned_alloc(kPage, bytes));
}

void adviseLargePages(void* memory, std::size_t bytes) {
  if (memory != nullptr) madvise(memory, bytes, MADV_HUGEPAGE);
}

// begin is rounded down and end up to 4 KiB, so the call covers every page the range touches;
// memory at 0x1010 with 100 bytes gives 0x1000 to 0x2000. The madvise result is ignored.
void populatePages(void* memory, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(memory) & ~(kPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(memory) + bytes + kPage - 1) & ~(kPage - 1);
  if (memory != nullptr && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// The buffer gets the rounded size, but only size bytes are read into it; the descriptor is closed
// on every path after openRegularFile succeeds.
std::unique_ptr<ModelFile> ModelFile::open(const std::filesystem::path& path, std::string& error) {
  std::size_t size = 0;
  const int fd = openRegularFile(path, size, error);
  if (fd < 0) return nullptr;
  // Read, not mapped: a mapping would tie every later decode to the file,
  // and a file replaced or cut while the program runs would kill it (SIGBUS).
  // In memory that can later be backed with large pages (asked for once it
  // is read, below): a decoder step streams every weight, and large pages
  // spare it most of its TLB misses.
  std::size_t rounded = size;
  Bytes bytes(allocateForLargePages(rounded));
  if (!bytes) {
    error = "not enough memory to read " + path.string();
    ::close(fd);
    return nullptr;
  }
  if (!readExactly(fd, bytes.get(), size, path, error)) {
    ::close(fd);
    return nullptr;
  }
  ::close(fd);
  adviseLargePages(bytes.get(), rounded);
  // Keeps the file's size rather than the rounded one, so reader() never reaches the padding past
  // the end of the file.
  return std::unique_ptr<ModelFile>(new ModelFile(std::move(bytes), size));
}

// begin rounds up and end rounds down, so only pages lying wholly inside [p, p + n) are dropped.
// With 4096-byte pages, p at 0x1100 and n 0x3000 give 0x2000 to 0x4000, which is two pages. Ranges
// smaller than a page, or ranges outside the buffer, are ignored.
void ModelFile::release(const unsigned char* p, std::size_t n) const {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
  const auto first = reinterpret_cast<std::uintptr_t>(bytes_.get());
  if (begin >= end || begin < first || end > first + size_) return;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

ModelFile::~ModelFile() = default;

// Pairs with the aligned_alloc in allocateForLargePages.
void ModelFile::Free::operator()(unsigned char* p) const { std::free(p); }

}  // namespace velquarin::whisper
