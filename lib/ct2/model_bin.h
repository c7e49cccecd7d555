// Reading a CTranslate2 "model.bin" without trusting it: the header (binary
// version, spec name and revision), the variable records and the alias table,
// for every binary version 1 to 6. Nothing is converted here; each variable is
// a view of its bytes in the caller's buffer. A damaged or cut file is a
// `false` with the reason, never a read past the end.
//
//   Ct2ModelBin bin;
//   if (!parseCt2ModelBin(file->data(), file->size(), bin, error)) ...
//   const Ct2Variable* embedding = bin.find("decoder/embeddings/weight");
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
  const unsigned char* data = nullptr;  // not aligned
  std::size_t bytes = 0;

  std::int64_t elements() const;
  // The one value of a scalar (any stored type) as a double.
  double scalar() const;
};

struct Ct2ModelBin {
  std::uint32_t version = 0;
  std::string spec;           // empty before version 2
  std::uint32_t revision = 1;
  std::map<std::string, Ct2Variable> variables;
  std::map<std::string, std::string> aliases;  // alias name -> target name

  // The variable of `name`, following aliases; null when there is none.
  const Ct2Variable* find(const std::string& name) const;
};

inline constexpr std::uint32_t kCt2MaxBinaryVersion = 6;
inline constexpr std::uint32_t kCt2MaxWhisperRevision = 3;

// Parses the whole buffer. Fails on an unsupported version, revision or spec
// (only "WhisperSpec" is read), a string length of 0, an unknown type code, a
// payload size that does not match the shape, a duplicate name, or a file that
// ends inside a record.
bool parseCt2ModelBin(const unsigned char* data, std::size_t size, Ct2ModelBin& out, std::string& error);

}  // namespace velquarin::whisper
