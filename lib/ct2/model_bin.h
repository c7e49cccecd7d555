// Reading a CTranslate2 "model.bin" without trusting it: the header (binary
// version, spec name and revision), the variable records and the alias table,
// for every binary version 1 to 6. Nothing is converted here. Parsed from a
// buffer, each variable is a view of its bytes in it; parsed from a file, the
// records are read piece by piece, small payloads are kept and the large
// ones stay in the file until readPayload copies them where the caller wants
// them, so the file is never held whole. A damaged or cut file is a `false`
// with the reason, never a read past the end.
//
//   auto file = Ct2PayloadFile::open(path, error);
//   Ct2ModelBin bin;
//   if (!file || !parseCt2ModelBin(file, bin, error)) ...
//   const Ct2Variable* embedding = bin.find("decoder/embeddings/weight");
//   bin.readPayload(*embedding, destination, error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velquarin::whisper {

// The element types of a record, by their stored codes.
enum class Ct2DataType : std::uint8_t {
  float32 = 0,
  int8 = 1,
  int16 = 2,
  int32 = 3,
  float16 = 4,
  bfloat16 = 5,
};

std::size_t ct2ItemSize(Ct2DataType type);
const char* ct2DataTypeName(Ct2DataType type);

struct Ct2Variable {
  std::string name;
  std::vector<std::int64_t> shape;  // empty for a scalar
  Ct2DataType type = Ct2DataType::float32;
  const unsigned char* data = nullptr;  // not aligned; null while the payload is only in the file
  std::size_t bytes = 0;
  std::uint64_t offset = 0;  // where the payload starts in model.bin

  std::int64_t elements() const;
  // The one value of a scalar (any stored type) as a double.
  double scalar() const;
};

// An open model.bin, read with positioned reads (not mapped: a file cut while
// it is read is an error, never a crash).
class Ct2PayloadFile {
 public:
  // Null with the reason when the file cannot be opened, is not a regular
  // file or is empty.
  static std::shared_ptr<Ct2PayloadFile> open(const std::filesystem::path& path, std::string& error);
  ~Ct2PayloadFile();
  Ct2PayloadFile(const Ct2PayloadFile&) = delete;
  Ct2PayloadFile& operator=(const Ct2PayloadFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Exactly `bytes` from `offset`, or false with the reason.
  bool read(std::uint64_t offset, void* dst, std::size_t bytes, std::string& error) const;

 private:
  Ct2PayloadFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

struct Ct2ModelBin {
  std::uint32_t version = 0;
  std::string spec;  // empty before version 2
  std::uint32_t revision = 1;
  std::map<std::string, Ct2Variable> variables;
  std::map<std::string, std::string> aliases;  // alias name -> target name

  // The variable of `name`, following aliases; null when there is none.
  const Ct2Variable* find(const std::string& name) const;
  // Copies the payload of `variable` (variable.bytes) to dst, from the
  // buffer or the file it was parsed from.
  bool readPayload(const Ct2Variable& variable, void* dst, std::string& error) const;

  // Parsed from a file: the file, and the payloads kept in memory.
  std::shared_ptr<const Ct2PayloadFile> file;
  std::vector<std::shared_ptr<unsigned char[]>> held;
};

// Payloads up to this size (scalars, biases, layer norms) are kept in memory
// when a file is parsed; larger ones stay in the file.
inline constexpr std::size_t kCt2HeldPayloadBytes = 64 * 1024;

inline constexpr std::uint32_t kCt2MaxBinaryVersion = 6;
inline constexpr std::uint32_t kCt2MaxWhisperRevision = 3;

// Parses the whole buffer. Fails on an unsupported version, revision or spec
// (only "WhisperSpec" is read), a string length of 0, an unknown type code, a
// payload size that does not match the shape, a duplicate name, or a file that
// ends inside a record.
bool parseCt2ModelBin(const unsigned char* data, std::size_t size, Ct2ModelBin& out, std::string& error);
// The same checks on a file, read piece by piece: only the records' heads and
// the small payloads are read, each large payload is checked to lie inside
// the file and left there.
bool parseCt2ModelBin(std::shared_ptr<const Ct2PayloadFile> file, Ct2ModelBin& out, std::string& error);

}  // namespace velquarin::whisper
