// Reading ggml model files (Whisper and Silero alike) without trusting them.
//
// A ModelFile holds the whole file's bytes in memory (read, not mapped, so
// nothing depends on the file once it is open); a ByteReader walks a bounded
// window of it. Every read checks the remaining length first and reports a
// short file as `false` with a message, so a damaged or cut file is a clean
// load failure: nothing here aborts, throws or reads past the end.
//
// Typical use, by a loader on top:
//   std::string error;
//   auto file = ModelFile::open(path, error);         // null + error on failure
//   ByteReader in = file->reader();
//   if (!readMagic(in, error)) ...                    // 0x67676d6c
//   in.readI32Array(hparams, 11) / in.readString(...) / in.readF32Array(...)
//   while (!in.atEnd()) {
//     TensorRecord tensor;
//     if (!readTensorRecord(in, tensor, error)) ...   // name, type, shape, data view
//   }
// Tensor data stays in the ModelFile (TensorRecord::data points into it, not
// necessarily aligned) and is valid while the ModelFile lives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "compute/tensor_types.h"
#include "files/regular_file.h"

namespace velquarin::whisper {

inline constexpr std::uint32_t kGgmlMagic = 0x67676d6cu;

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return size_ - offset_; }
  bool atEnd() const { return offset_ == size_; }

  // Each read either succeeds whole and advances, or fails and leaves the
  // position unchanged.
  bool readU32(std::uint32_t& value);
  bool readI32(std::int32_t& value);
  bool readF32(float& value);
  bool readU32Array(std::uint32_t* values, std::size_t count);
  bool readI32Array(std::int32_t* values, std::size_t count);
  bool readF32Array(float* values, std::size_t count);
  // A view of the next `count` bytes.
  bool readBytes(std::size_t count, const unsigned char*& bytes);
  bool skip(std::size_t count);
  // A length-prefixed string: u32 byte count,
  // then the raw bytes. Longer than maxLength is a failure.
  bool readString(std::string& text, std::size_t maxLength = 1u << 20);

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
};

// One tensor record: n_dims, name length, type, ne[0..n_dims-1], name, data.
struct TensorRecord {
  std::string name;
  compute::TensorType type = compute::TensorType::F32;
  int nDims = 0;
  // Unused dimensions are 1; ne[0] is the contiguous one.
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  const unsigned char* data = nullptr;
  std::size_t bytes = 0;

  std::int64_t elements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
  std::int64_t rows() const { return ne[1] * ne[2] * ne[3]; }
  // Same ne as given, missing trailing dimensions counted as 1.
  bool hasShape(std::initializer_list<std::int64_t> shape) const;
};

// Reads the record at the reader's position. Fails (message in `error`) on a
// short record, n_dims outside 0..4, a name that is empty or over 1 KiB, an
// unknown type, a dimension below 1, a row that is not a whole number of
// quantisation blocks, an element count that overflows, or data past the end.
bool readTensorRecord(ByteReader& in, TensorRecord& tensor, std::string& error);

// Reads the u32 magic and checks it.
bool readMagic(ByteReader& in, std::string& error);

// Copies a tensor's values to f32 (any supported type). `out` holds elements().
void tensorToF32(const TensorRecord& tensor, float* out);

// Memory for weights that every decoder step streams whole: `bytes` rounded
// up to whole 2 MiB pages (the new size is left in `bytes`) and aligned to
// one, so that the kernel can back it with large pages. Null when there is no
// memory; freed with std::free.
unsigned char* allocateForLargePages(std::size_t& bytes);

// Asks the kernel for large pages behind memory from allocateForLargePages.
// Call it once the memory is written, not before: advised while it is still
// untouched, every page fault of the writes could wait for the kernel to
// compact memory into a large page, which made loading a model several times
// slower. Advised after, the kernel merges the pages in the background.
void adviseLargePages(void* memory, std::size_t bytes);

// The model readers read their files through the shared reader.
using files::FileRead;
using files::openRegularFile;
using files::readExactly;
using files::readRegularFile;

// Room for the text files of a model folder: the largest real one, a
// tokenizer.json, holds a few MiB.
inline constexpr std::size_t kMaxModelTextBytes = std::size_t{64} << 20;

// Faults in the pages of memory about to be written whole, in one call: a
// page fault apiece costs far more, above all in a virtual machine. Nothing
// happens where the kernel cannot.
void populatePages(void* memory, std::size_t bytes);

class ModelFile {
 public:
  // Null with a message when the file cannot be opened or read or is empty.
  static std::unique_ptr<ModelFile> open(const std::filesystem::path& path, std::string& error);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  const unsigned char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  ByteReader reader() const { return ByteReader(bytes_.get(), size_); }
  // Gives the whole pages inside [p, p + n) back to the system: bytes the
  // model has copied out and never reads again (they read as zeros after).
  void release(const unsigned char* p, std::size_t n) const;

 private:
  struct Free {
    void operator()(unsigned char* p) const;
  };
  using Bytes = std::unique_ptr<unsigned char, Free>;

  ModelFile(Bytes bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
  Bytes bytes_;
  std::size_t size_;
};

}  // namespace velquarin::whisper
