/*
 * Parses model.bin records with a bounds-checked cursor that reads either from a caller's buffer
 * or from an open file through a refilled window. parseRecords reads, in order, the version, then
 * (from version 2) the spec name and revision, then the variable records, then (from version 3)
 * the alias table. readVariable checks each record's rank, shape and payload size before the
 * cursor places its payload. The cursor and the caller share one error string, so the first
 * failing check leaves its reason there and every caller simply returns false. Afterwards, find
 * resolves names through aliases, and readPayload copies a payload from memory or from the file.
 */
#include "ct2/model_bin.h"

#include "whisper/model_file.h"
#include "compute/tensor_types.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace velquarin::whisper {
namespace {

// Records with more dimensions than this are rejected before any dimension is read.
constexpr int kMaxRank = 8;
// find gives up after this many alias steps, so a chain that loops back on itself ends as null.
constexpr int kMaxAliasHops = 16;

// Reads a buffer, or a file through a window of it refilled as the records
// go by. Either way every read is checked against the size first.
class Cursor {
 public:
  // Buffer mode: payload views point into data, so the buffer must outlive the parsed result.
  Cursor(const unsigned char* data, std::size_t size, std::string& error) : memory_(data), size_(size), error_(error) {}
  // File mode: size_ is the file size, taken once here; out is kept so that copies of small
  // payloads can be added to its held list.
  Cursor(const Ct2PayloadFile& file, Ct2ModelBin& out, std::string& error)
      : file_(&file), out_(&out), size_(file.size()), error_(error) {}

  bool u8(std::uint8_t& value, const char* what) {
    const unsigned char* p = nullptr;
    if (!need(1, what, p)) return false;
    value = p[0];
    return true;
  }
  bool u16(std::uint16_t& value, const char* what) {
    const unsigned char* p = nullptr;
    if (!need(2, what, p)) return false;
    // Every integer is little-endian and is assembled byte by byte, so neither host byte order nor
    // alignment matters.
    value = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return true;
  }
  bool u32(std::uint32_t& value, const char* what) {
    const unsigned char* p = nullptr;
    if (!need(4, what, p)) return false;
    value = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return true;
  }
  // uint16 length counting a closing NUL, then the bytes.
  bool string(std::string& text) {
    std::uint16_t length = 0;
    if (!u16(length, "string length")) return false;
    if (length == 0) {
      error_ = "Invalid string length in model.bin";
      return false;
    }
    const unsigned char* p = nullptr;
    if (!need(length, "string", p)) return false;
    // The last counted byte is consumed but not kept; with a length of 1 the text is empty.
    text.assign(reinterpret_cast<const char*>(p), length - 1u);
    return true;
  }
  // The variable's payload: a view of the buffer; from a file, a kept copy
  // when it is small, else only its place, once it is known to be there.
  bool payload(Ct2Variable& variable) {
    // The offset is recorded in both modes, so readPayload can always find the payload in the
    // file.
    variable.offset = offset_;
    // Large file payloads are only checked to lie inside the file and are then skipped; moving
    // offset_ past the window makes the next need refill from just after the payload.
    if (file_ != nullptr && variable.bytes > kCt2HeldPayloadBytes) {
      if (!fits(variable.bytes, "variable payload")) return false;
      offset_ += variable.bytes;
      return true;
    }
    const unsigned char* p = nullptr;
    if (!need(variable.bytes, "variable payload", p)) return false;
    if (file_ == nullptr) {
      variable.data = p;
      return true;
    }
    // At least one byte is allocated, so a zero-byte payload still gets a non-null data pointer,
    // which readPayload treats as in memory. The copy lives as long as out.held does.
    std::shared_ptr<unsigned char[]> copy(new unsigned char[std::max<std::size_t>(variable.bytes, 1)]);
    std::memcpy(copy.get(), p, variable.bytes);
    variable.data = copy.get();
    out_->held.push_back(std::move(copy));
    return true;
  }

 private:
  // Enough for many records' heads and small payloads at once, but small
  // beside a weight: each weight skipped costs a refill of it.
  static constexpr std::size_t kWindow = std::size_t{64} << 10;

  bool fits(std::uint64_t count, const char* what) {
    // Written as a subtraction so that count + offset_ cannot overflow; offset_ never passes
    // size_, because every advance is checked here first.
    if (count <= size_ - offset_) return true;
    error_ = "File model.bin is incomplete: failed to read a " + std::string(what) + " of size " +
             std::to_string(count) + " at position " + std::to_string(offset_);
    return false;
  }

  bool need(std::size_t count, const char* what, const unsigned char*& p) {
    if (!fits(count, what)) return false;
    if (file_ == nullptr) {
      p = memory_ + offset_;
    } else {
      // Refills when the requested bytes are not wholly inside the current window, starting the
      // new window at offset_. Example: a 20-byte head at offset 70000, with the window covering 0
      // to 65536, refills 65536 bytes (or the rest of the file, if less) from 70000.
      if (offset_ < windowStart_ || offset_ + count > windowStart_ + window_.size()) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::max(count, kWindow), size_ - offset_));
        window_.resize(length);
        windowStart_ = offset_;
        if (!file_->read(offset_, window_.data(), length, error_)) {
          // An empty window makes any later request refill, rather than use bytes the failed read
          // left undefined.
          window_.clear();
          return false;
        }
      }
      // p stays valid only until the next need call, which may resize the window; every caller
      // here copies the bytes before reading further.
      p = window_.data() + (offset_ - windowStart_);
    }
    offset_ += count;
    return true;
  }

  const unsigned char* memory_ = nullptr;
  const Ct2PayloadFile* file_ = nullptr;
  Ct2ModelBin* out_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::vector<unsigned char> window_;
  std::uint64_t windowStart_ = 0;
  std::string& error_;
};

bool typeFromCode(std::uint8_t code, Ct2DataType& type) {
  // Accepts codes 0 through the bfloat16 code; this relies on the enumerators being numbered from
  // 0 without gaps.
  if (code > static_cast<std::uint8_t>(Ct2DataType::bfloat16)) return false;
  type = static_cast<Ct2DataType>(code);
  return true;
}

// Version 1 records give an item size instead of a type code.
bool typeFromItemSize(std::uint8_t itemSize, Ct2DataType& type) {
  switch (itemSize) {
    case 4: type = Ct2DataType::float32; return true;
    case 2: type = Ct2DataType::int16; return true;
    case 1: type = Ct2DataType::int8; return true;
    default: return false;
  }
}

// Reads the name, rank and dimensions, then either a type code and byte count (version 4 on) or an
// item size and element count (earlier). The record is accepted only if the payload size equals
// the element count times the type's item size.
bool readVariable(Cursor& in, std::uint32_t version, Ct2Variable& variable, std::string& error) {
  if (!in.string(variable.name)) return false;
  std::uint8_t rank = 0;
  if (!in.u8(rank, "rank")) return false;
  if (rank > kMaxRank) {
    error = "Variable '" + variable.name + "' has an invalid rank " + std::to_string(rank);
    return false;
  }
  // A product past 2^40 cannot be a real tensor. Checked before each
  // multiplication: after it, three large dimensions could wrap to 0.
  constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 40;
  std::uint64_t elements = 1;
  for (int d = 0; d < rank; ++d) {
    std::uint32_t dim = 0;
    if (!in.u32(dim, "dimension")) return false;
    variable.shape.push_back(dim);
    // Example: with elements at 2^20, any dimension above 2^20 is refused. Once a zero dimension
    // appears, elements stays 0 and every later dimension passes.
    if (elements != 0 && dim > kMaxElements / elements) {
      error = "Variable '" + variable.name + "' has an invalid shape";
      return false;
    }
    elements *= dim;
  }
  std::uint64_t payload = 0;
  if (version >= 4) {
    std::uint8_t code = 0;
    std::uint32_t byteCount = 0;
    if (!in.u8(code, "type code")) return false;
    if (!typeFromCode(code, variable.type)) {
      error = "Variable '" + variable.name + "' has an unknown type code " + std::to_string(code);
      return false;
    }
    if (!in.u32(byteCount, "payload size")) return false;
    payload = byteCount;
  } else {
    std::uint8_t itemSize = 0;
    std::uint32_t count = 0;
    if (!in.u8(itemSize, "item size")) return false;
    if (!typeFromItemSize(itemSize, variable.type)) {
      error = "Variable '" + variable.name + "' has an unknown item size " + std::to_string(itemSize);
      return false;
    }
    if (!in.u32(count, "element count")) return false;
    // Before version 4, the stored element count must equal the product of the shape, and the item
    // size fixes the type.
    if (count != elements) {
      error = "Variable '" + variable.name + "' has an invalid payload size";
      return false;
    }
    payload = std::uint64_t{count} * itemSize;
  }
  // Example: shape [384, 80] as float16 gives 30720 elements, so the payload must be exactly 61440
  // bytes.
  if (payload != elements * ct2ItemSize(variable.type)) {
    error = "Variable '" + variable.name + "' has an invalid payload size";
    return false;
  }
  variable.bytes = static_cast<std::size_t>(payload);
  return in.payload(variable);
}

}  // namespace

std::size_t ct2ItemSize(Ct2DataType type) {
  switch (type) {
    case Ct2DataType::float32: return 4;
    case Ct2DataType::int8: return 1;
    case Ct2DataType::int16: return 2;
    case Ct2DataType::int32: return 4;
    case Ct2DataType::float16: return 2;
    case Ct2DataType::bfloat16: return 2;
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

const char* ct2DataTypeName(Ct2DataType type) {
  switch (type) {
    case Ct2DataType::float32: return "float32";
    case Ct2DataType::int8: return "int8";
    case Ct2DataType::int16: return "int16";
    case Ct2DataType::int32: return "int32";
    case Ct2DataType::float16: return "float16";
    case Ct2DataType::bfloat16: return "bfloat16";
  }
  return "unknown";
}

// An empty shape (a scalar) gives 1; any zero dimension gives 0.
std::int64_t Ct2Variable::elements() const {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

double Ct2Variable::scalar() const {
  // Returns 0.0 while the payload is only in the file (data null) or is shorter than one item;
  // such a payload has to be fetched with readPayload first.
  if (data == nullptr || bytes < ct2ItemSize(type)) return 0.0;
  switch (type) {
    case Ct2DataType::float32: {
      float v;
      // memcpy is used because data has no alignment guarantee.
      std::memcpy(&v, data, 4);
      return v;
    }
    case Ct2DataType::int8: return static_cast<std::int8_t>(data[0]);
    case Ct2DataType::int16: {
      std::int16_t v;
      std::memcpy(&v, data, 2);
      return v;
    }
    case Ct2DataType::int32: {
      std::int32_t v;
      std::memcpy(&v, data, 4);
      return v;
    }
    case Ct2DataType::float16: {
      std::uint16_t v;
      std::memcpy(&v, data, 2);
      return compute::f16ToF32(v);
    }
    case Ct2DataType::bfloat16: {
      std::uint16_t v;
      std::memcpy(&v, data, 2);
      // bfloat16 holds the upper 16 bits of a float32, so shifting it into place gives the exact
      // value.
      const std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
  }
  return 0.0;
}

const Ct2Variable* Ct2ModelBin::find(const std::string& name) const {
  std::string current = name;
  for (int hop = 0; hop < kMaxAliasHops; ++hop) {
    // A real variable wins over an alias of the same name; each hop replaces the name with its
    // alias target.
    if (auto it = variables.find(current); it != variables.end()) return &it->second;
    auto alias = aliases.find(current);
    if (alias == aliases.end()) return nullptr;
    current = alias->second;
  }
  return nullptr;  // an alias loop
}

namespace {

bool parseRecords(Cursor& in, Ct2ModelBin& out, std::string& error) {
  if (!in.u32(out.version, "binary version")) return false;
  if (out.version < 1 || out.version > kCt2MaxBinaryVersion) {
    error = "Unsupported model binary version " + std::to_string(out.version) + " (this program reads 1 to " +
            std::to_string(kCt2MaxBinaryVersion) + ")";
    return false;
  }
  // Version 1 files carry no spec or revision, so spec stays empty and revision keeps its default
  // of 1.
  if (out.version >= 2) {
    if (!in.string(out.spec) || !in.u32(out.revision, "spec revision")) return false;
    if (out.spec != "WhisperSpec") {
      error = "Unknown model " + out.spec + " (this program reads Whisper models only)";
      return false;
    }
    if (out.revision > kCt2MaxWhisperRevision) {
      error = "Unsupported model revision " + std::to_string(out.revision) + " (this program reads up to " +
              std::to_string(kCt2MaxWhisperRevision) + ")";
      return false;
    }
  }
  std::uint32_t count = 0;
  if (!in.u32(count, "variable count")) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    Ct2Variable variable;
    if (!readVariable(in, out.version, variable, error)) return false;
    // A copy is taken because variable is moved into the map before the duplicate message needs
    // its name.
    const std::string name = variable.name;
    if (!out.variables.emplace(name, std::move(variable)).second) {
      error = "Variable '" + name + "' appears twice in model.bin";
      return false;
    }
  }
  if (out.version >= 3) {
    std::uint32_t aliasCount = 0;
    if (!in.u32(aliasCount, "alias count")) return false;
    for (std::uint32_t i = 0; i < aliasCount; ++i) {
      std::string alias, target;
      if (!in.string(alias) || !in.string(target)) return false;
      // A repeated alias name keeps the last target read.
      out.aliases[alias] = target;
    }
  }
  return true;
}

}  // namespace

bool parseCt2ModelBin(const unsigned char* data, std::size_t size, Ct2ModelBin& out, std::string& error) {
  // Clearing out first means a failure leaves only what was parsed before it, never anything from
  // an earlier model.
  out = Ct2ModelBin{};
  Cursor in(data, size, error);
  return parseRecords(in, out, error);
}

bool parseCt2ModelBin(std::shared_ptr<const Ct2PayloadFile> file, Ct2ModelBin& out, std::string& error) {
  out = Ct2ModelBin{};
  // out.file is set before the cursor is built, so the cursor refers to the file object that out
  // keeps alive.
  out.file = std::move(file);
  Cursor in(*out.file, out, error);
  return parseRecords(in, out, error);
}

bool Ct2ModelBin::readPayload(const Ct2Variable& variable, void* dst, std::string& error) const {
  // A non-null data pointer means the bytes are in memory, either in the parsed buffer or in held.
  if (variable.data != nullptr) {
    std::memcpy(dst, variable.data, variable.bytes);
    return true;
  }
  if (file == nullptr) {
    error = "variable " + variable.name + " has no data";
    return false;
  }
  return file->read(variable.offset, dst, variable.bytes, error);
}

std::shared_ptr<Ct2PayloadFile> Ct2PayloadFile::open(const std::filesystem::path& path, std::string& error) {
  std::size_t size = 0;
  const int fd = openRegularFile(path, size, error);
  if (fd < 0) return nullptr;
  // Built with new because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<Ct2PayloadFile>(new Ct2PayloadFile(fd, size));
}

// Copying is deleted, so each descriptor is closed exactly once, by its one owner.
Ct2PayloadFile::~Ct2PayloadFile() { ::close(fd_); }

bool Ct2PayloadFile::read(std::uint64_t offset, void* dst, std::size_t bytes, std::string& error) const {
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t done = 0;
  while (done < bytes) {
    // pread moves at most about 2 GiB at once.
    const std::size_t piece = std::min<std::size_t>(bytes - done, std::size_t{1} << 30);
    const ssize_t n = ::pread(fd_, out + done, piece, static_cast<off_t>(offset + done));
    // An interrupted call is retried with the same piece.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 before all bytes arrive means the file ended early.
    if (n <= 0) {
      error = n < 0 ? std::string("cannot read model.bin: ") + std::strerror(errno)
                    : "model.bin got shorter while it was read";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace velquarin::whisper
