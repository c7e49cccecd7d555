// Damaged Silero files: every one must give a null context and exactly one
// error line, never a crash (this table also runs under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/bounded_run.h"
#include "support/test_data.h"
#include "whisper/model_file.h"
#include "whisper/whisper.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Held globally because the log callback is a plain function; each load below clears it first.
std::vector<std::string> errorLines;

// Keeps only error-level messages, one entry per call, so the tests count error messages by
// counting entries.
void collect(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) errorLines.emplace_back(text);
}

Bytes readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Byte offsets within the file: where a record begins, where its name begins, where its data
// begins, and one past its end.
struct Record {
  std::size_t start, nameAt, dataAt, end;
};

// Walks the records after the 106-byte header.
std::vector<Record> records(const Bytes& file) {
  using namespace velquarin::whisper;
  using namespace velquarin::compute;
  std::vector<Record> out;
  ByteReader in(file.data(), file.size());
  // Records are read until readTensorRecord fails or the input ends.
  in.skip(106);
  while (!in.atEnd()) {
    const std::size_t start = in.offset();
    TensorRecord tensor;
    std::string error;
    if (!readTensorRecord(in, tensor, error)) break;
    const std::size_t dataAt = static_cast<std::size_t>(tensor.data - file.data());
    // The name is taken to sit directly before the data, so its offset is the data offset minus
    // the name length.
    out.push_back({start, dataAt - tensor.name.size(), dataAt, in.offset()});
  }
  return out;
}

// Overwrites the four bytes at `at` with value, low byte first; at + 3 must lie inside the file.
void putI32(Bytes& file, std::size_t at, std::int32_t value) {
  for (int b = 0; b < 4; ++b) file[at + b] = static_cast<unsigned char>(static_cast<std::uint32_t>(value) >> (8 * b));
}

TEST(VadLoader, DamagedFilesFailCleanlyWithOneLogLine) {
  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  const Bytes good = readAll(modelPath);
  const auto recs = records(good);
  // The cut and patch offsets below depend on these 15 records.
  ASSERT_EQ(recs.size(), 15u);

  struct Case {
    std::string what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  auto cut = [&](const std::string& what, std::size_t length) {
    cases.push_back({what + " (cut at " + std::to_string(length) + ")", Bytes(good.begin(), good.begin() + length)});
  };
  auto patched = [&](const std::string& what, const std::function<void(Bytes&)>& change) {
    Bytes bytes = good;
    change(bytes);
    cases.push_back({what, std::move(bytes)});
  };
  // Header fields: magic, type string, version, window/context, layers, shapes, LSTM sizes.
  for (std::size_t at : {2u, 4u, 8u, 12u, 18u, 26u, 30u, 38u, 42u, 54u, 90u, 94u, 105u, 106u}) cut("header", at);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    const std::string name = "record " + std::to_string(i);
    // Record 0 starts at 106, which the header cuts already cover.
    if (i > 0) cut(name + " start", r.start);
    // The patches below show the name length at start + 4 and the first dimension at start + 12,
    // so +6 and +13 cut inside them.
    cut(name + " header", r.start + 6);
    cut(name + " shape", r.start + 13);
    cut(name + " name", r.nameAt + 3);
    cut(name + " data", r.dataAt + (r.end - r.dataAt) / 2);
    cut(name + " last byte", r.end - 1);
  }
  patched("wrong magic", [](Bytes& b) { b[0] = 'x'; });
  patched("Whisper magic but other model type", [](Bytes& b) { b[8] = 'S'; });
  patched("type string longer than the file", [](Bytes& b) { putI32(b, 4, 0x7fffffff); });
  patched("window of 256", [](Bytes& b) { putI32(b, 30, 256); });
  patched("three encoder layers", [](Bytes& b) { putI32(b, 38, 3); });
  patched("encoder shape", [](Bytes& b) { putI32(b, 42, 130); });
  patched("LSTM size", [](Bytes& b) { putI32(b, 90, 64); });
  // Type id 4 is one that tensorTypeFromId refuses; 12 is a k-quant, and 0 declares f32 over data
  // sized for f16.
  patched("unknown tensor type", [&](Bytes& b) { putI32(b, recs[0].start + 8, 4); });
  patched("k-quant tensor type", [&](Bytes& b) { putI32(b, recs[0].start + 8, 12); });
  patched("f32 where the data is f16", [&](Bytes& b) { putI32(b, recs[0].start + 8, 0); });
  patched("transposed conv shape", [&](Bytes& b) {
    putI32(b, recs[0].start + 16, 128);
    putI32(b, recs[0].start + 20, 129);
  });
  patched("negative dimension", [&](Bytes& b) { putI32(b, recs[1].start + 12, -128); });
  patched("huge name length", [&](Bytes& b) { putI32(b, recs[1].start + 4, 0x7fffffff); });
  patched("unknown tensor name", [&](Bytes& b) { b[recs[3].nameAt + 1] = 'X'; });
  // Appends a second copy of the last record.
  patched("duplicate tensor", [&](Bytes& b) { b.insert(b.end(), good.begin() + recs[14].start, good.end()); });
  patched("trailing garbage", [&](Bytes& b) { b.insert(b.end(), {1, 2, 3}); });
  cases.push_back({"empty file", {}});

  velquarin::test::TempDir dir;
  const auto path = dir.path() / "damaged.bin";
  whisper_log_set(&collect, nullptr);
  for (const auto& c : cases) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    }
    errorLines.clear();
    // Every case is written to the same truncated path, so a failure can only come from that
    // case's bytes.
    whisper_vad_context* ctx =
        whisper_vad_init_from_file_with_params(path.c_str(), whisper_vad_default_context_params());
    EXPECT_EQ(ctx, nullptr) << c.what;
    whisper_vad_free(ctx);
    // Exactly one error line per damaged file, never zero and never several.
    EXPECT_EQ(errorLines.size(), 1u) << c.what;
  }
  errorLines.clear();
  whisper_vad_context* missing =
      whisper_vad_init_from_file_with_params((dir.path() / "none.bin").c_str(), whisper_vad_default_context_params());
  EXPECT_EQ(missing, nullptr);
  ASSERT_EQ(errorLines.size(), 1u);
  // The error message for a missing file must name the path.
  EXPECT_NE(errorLines[0].find("none.bin"), std::string::npos);
  whisper_log_set(nullptr, nullptr);

  // The undamaged bytes, written the same way, load.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
  }
  whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(path.c_str(), whisper_vad_default_context_params());
  EXPECT_NE(ctx, nullptr);
  whisper_vad_free(ctx);
}

// A Silero path that names a named pipe fails at once with one line that
// names the file and says what it is.
TEST(VadLoader, APipeFailsAtOnceNamingIt) {
  velquarin::test::TempDir dir;
  const auto pipe = dir.path() / "ggml-silero-v5.1.2.bin";
  velquarin::test::makeNamedPipe(pipe);
  // Opening a named pipe for reading can block when no writer is present, so the load runs under
  // runBounded, whose finished flag is asserted below.
  const velquarin::test::BoundedRun run = velquarin::test::runBounded([&] {
    errorLines.clear();
    whisper_log_set(&collect, nullptr);
    whisper_vad_context* ctx =
        whisper_vad_init_from_file_with_params(pipe.c_str(), whisper_vad_default_context_params());
    whisper_vad_free(ctx);
    whisper_log_set(nullptr, nullptr);
    // A successful load adds its own line, which would break the count of exactly one.
    std::string lines = ctx != nullptr ? "loaded\n" : "";
    for (const std::string& line : errorLines) lines += line;
    return lines;
  });
  ASSERT_TRUE(run.finished) << run.why;
  EXPECT_EQ(std::count(run.text.begin(), run.text.end(), '\n'), 1) << run.text;
  EXPECT_NE(run.text.find("cannot read " + pipe.string() + ": it is a named pipe, not a regular file"),
            std::string::npos)
      << run.text;
}

}  // namespace
