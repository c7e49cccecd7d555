// Converted Whisper directories on the runtime: every model.bin version and
// weight type reads (and stays within its rounding or quantisation step of the
// float32 weights), damaged files fail cleanly, and the same weights give the
// same greedy tokens through the ggml path and the CTranslate2 face.
#include "support/bounded_run.h"
#include "support/synthetic_ct2_model.h"
#include "support/test_data.h"
#include "support/wav_reader.h"
#include "ct2/model_bin.h"
#include "ct2/whisper.h"
#include "ct2/whisper_model.h"
#include "whisper/whisper_full.h"
#include "whisper/whisper_network.h"
#include "whisper_test_models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace velquarin::whisper {
namespace {

using test::Ct2Weights;
using test::TempDir;

const std::vector<std::string> kPrompt = {"<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>"};

std::vector<float> rowValues(const compute::WeightMatrix& m, int64_t row) {
  std::vector<float> out(static_cast<size_t>(m.cols));
  compute::weightRowToF32(m, row, out.data());
  return out;
}

// The little-endian fields of a model.bin, appended to `out`.
struct ModelBinWriter {
  std::string out;
  void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  // u16 length counting the closing NUL, the bytes, the NUL.
  void text(const std::string& t) {
    const auto n = static_cast<uint16_t>(t.size() + 1);
    u8(static_cast<uint8_t>(n & 0xFF));
    u8(static_cast<uint8_t>(n >> 8));
    out += t;
    u8(0);
  }
};

// The folder's model.bin rewritten with every int8 weight as float32, each
// value divided by its row's scale in float32 (the scales dropped): what
// CTranslate2 computes with when it runs an int8 folder in float32. The
// other files are copied.
void writeFloat32Copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (entry.path().filename() != "model.bin") std::filesystem::copy_file(entry.path(), to / entry.path().filename());
  }
  std::ifstream in(from / "model.bin", std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Ct2ModelBin bin;
  std::string error;
  ASSERT_TRUE(parseCt2ModelBin(file.data(), file.size(), bin, error)) << error;
  ASSERT_EQ(bin.version, 6u);
  ModelBinWriter w;
  auto scaled = [&](const Ct2Variable& v) {
    return v.type == Ct2DataType::int8 && !v.shape.empty() && bin.variables.count(v.name + "_scale") != 0;
  };
  std::vector<const Ct2Variable*> kept;
  for (const auto& [name, v] : bin.variables) {
    const bool isScale = name.size() > 6 && name.ends_with("_scale") &&
                         bin.variables.count(name.substr(0, name.size() - 6)) != 0 &&
                         scaled(bin.variables.at(name.substr(0, name.size() - 6)));
    if (!isScale) kept.push_back(&v);
  }
  w.u32(6);
  w.text("WhisperSpec");
  w.u32(bin.revision);
  w.u32(static_cast<uint32_t>(kept.size()));
  for (const Ct2Variable* v : kept) {
    w.text(v->name);
    w.u8(static_cast<uint8_t>(v->shape.size()));
    for (int64_t d : v->shape) w.u32(static_cast<uint32_t>(d));
    if (!scaled(*v)) {
      w.u8(static_cast<uint8_t>(v->type));
      w.u32(static_cast<uint32_t>(v->bytes));
      w.out.append(reinterpret_cast<const char*>(v->data), v->bytes);
      continue;
    }
    const Ct2Variable& scale = bin.variables.at(v->name + "_scale");
    const size_t n = static_cast<size_t>(v->elements()), rowLength = n / static_cast<size_t>(v->shape[0]);
    w.u8(static_cast<uint8_t>(Ct2DataType::float32));
    w.u32(static_cast<uint32_t>(n * 4));
    for (size_t i = 0; i < n; ++i) {
      float s;
      std::memcpy(&s, scale.data + 4 * (i / rowLength), 4);
      const float value = static_cast<float>(static_cast<int8_t>(v->data[i])) / s;
      char bytes[4];
      std::memcpy(bytes, &value, 4);
      w.out.append(bytes, 4);
    }
  }
  w.u32(static_cast<uint32_t>(bin.aliases.size()));
  for (const auto& [alias, target] : bin.aliases) {
    w.text(alias);
    w.text(target);
  }
  std::ofstream(to / "model.bin", std::ios::binary).write(w.out.data(), static_cast<std::streamsize>(w.out.size()));
}

// The largest |a - b| against a tolerance that is relative to the larger magnitude of each row.
void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, double step,
                 const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], step) << what << " element " << i;
  }
}

double maxAbs(const std::vector<float>& v) {
  double m = 0.0;
  for (float x : v) m = std::max(m, static_cast<double>(std::fabs(x)));
  return m;
}

class Ct2Directory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(test::testDataDir() / "header-ggml-tiny.bin")) return;
    suiteDir_ = new TempDir();
    test::SyntheticWhisperOptions options = test::tinyWhisperOptions();
    options.nMels = 128;
    test::writeSyntheticWhisperModel(ggmlPath(), options);
  }
  static void TearDownTestSuite() {
    delete suiteDir_;
    suiteDir_ = nullptr;
  }
  void SetUp() override { VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin"); }

  static std::filesystem::path ggmlPath() { return suiteDir_->path() / "model.ggml"; }

  std::filesystem::path write(test::SyntheticCt2Options options, const std::string& name = "ct2") {
    options.ggmlModel = ggmlPath();
    const auto path = dir_.path() / name;
    test::writeSyntheticCt2Directory(path, options);
    return path;
  }

  static TempDir* suiteDir_;
  TempDir dir_;
};

TempDir* Ct2Directory::suiteDir_ = nullptr;

struct WeightCase {
  uint32_t version;
  Ct2Weights weights;
  const char* typeName;
};

TEST_F(Ct2Directory, EveryVersionAndWeightTypeReadsTheSameWeights) {
  std::string error;
  auto reference = loadWhisperModel(ggmlPath(), error);
  ASSERT_TRUE(reference) << error;
  const WhisperModel& f32 = *reference;

  const WeightCase cases[] = {
      {1, Ct2Weights::float32, "float32"}, {2, Ct2Weights::float32, "float32"},
      {3, Ct2Weights::int16, "int16"},     {4, Ct2Weights::int8, "int8"},
      {5, Ct2Weights::float32, "float32"}, {6, Ct2Weights::float32, "float32"},
      {6, Ct2Weights::float16, "float16"}, {6, Ct2Weights::bfloat16, "bfloat16"},
      {6, Ct2Weights::int8, "int8"},       {6, Ct2Weights::int8Float16, "int8_float16"},
      {6, Ct2Weights::int16, "int16"},
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(std::string("version ") + std::to_string(c.version) + " " + c.typeName);
    test::SyntheticCt2Options options;
    options.binaryVersion = c.version;
    options.weights = c.weights;
    options.vocabularyAsText = c.version < 3;  // older converters wrote vocabulary.txt
    const auto path = write(options, "v" + std::to_string(c.version) + c.typeName);
    auto model = loadCt2WhisperModel(path, error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->weightType, c.typeName);
    const WhisperModel& m = model->network;
    EXPECT_EQ(m.hparams.nMels, 128);
    EXPECT_EQ(m.hparams.nAudioCtx, 1500);
    EXPECT_EQ(m.hparams.nVocab, 51865);
    EXPECT_EQ(m.hparams.nAudioLayer, 2);
    EXPECT_EQ(m.hparams.nTextHead, 4);
    EXPECT_TRUE(m.encoderExactGelu && m.decoderExactGelu);
    EXPECT_EQ(model->sot, 50258);
    EXPECT_EQ(model->noTimestamps, 50363);

    // Tolerance per element: none for float32; the half types' rounding;
    // int8 one step of its row (max|row| / 127), int16 one of its tensor.
    // int16 has one scale for the whole tensor, so its step is the tensor's.
    auto tolerance = [&](const std::vector<float>& reference, bool weight, double tensorMax = 0.0) {
      const double m = c.weights == Ct2Weights::int16 && weight ? tensorMax : maxAbs(reference);
      switch (c.weights) {
        case Ct2Weights::float32: return 0.0;
        case Ct2Weights::float16: return m * 1e-3;
        case Ct2Weights::bfloat16: return m * 8e-3;
        case Ct2Weights::int8Float16: return weight ? m / 127.0 : m * 1e-3;
        case Ct2Weights::int8: return weight ? m / 127.0 : 0.0;
        case Ct2Weights::int16: return weight ? m / 1024.0 : 0.0;
      }
      return 0.0;
    };
    const std::vector<std::pair<const compute::WeightMatrix*, const compute::WeightMatrix*>> rows = {
        {&m.tokenEmbedding, &f32.tokenEmbedding},
        {&m.decoder[1].key, &f32.decoder[1].key},
        {&m.decoder[0].value, &f32.decoder[0].value},
        {&m.decoder[1].fc2, &f32.decoder[1].fc2}};
    for (const auto& [actual, expected] : rows) {
      double tensorMax = 0.0;
      for (int64_t r = 0; r < expected->rows; ++r) tensorMax = std::max(tensorMax, maxAbs(rowValues(*expected, r)));
      for (int64_t r : {int64_t{0}, int64_t{7}, actual->rows - 1}) {
        const auto want = rowValues(*expected, r);
        expectClose(rowValues(*actual, r), want, tolerance(want, true, tensorMax), "decoder row");
      }
    }
    const std::vector<std::pair<const compute::WeightMatrix*, const compute::WeightMatrix*>> encoderRows = {
        {&m.conv1, &f32.conv1},
        {&m.encoder[0].query, &f32.encoder[0].query},
        {&m.encoder[1].value, &f32.encoder[1].value},
        {&m.decoder[0].crossValue, &f32.decoder[0].crossValue}};
    for (const auto& [actual, expected] : encoderRows) {
      double tensorMax = 0.0;
      for (int64_t r = 0; r < expected->rows; ++r) tensorMax = std::max(tensorMax, maxAbs(rowValues(*expected, r)));
      for (int64_t r = 0; r < expected->rows; r += 13) {
        const auto want = rowValues(*expected, r);
        expectClose(rowValues(*actual, r), want, tolerance(want, true, tensorMax), "encoder row");
      }
    }
    expectClose(m.encoder[0].valueBias, f32.encoder[0].valueBias, tolerance(f32.encoder[0].valueBias, false), "bias");
    expectClose(m.decoder[1].crossValueBias, f32.decoder[1].crossValueBias,
                tolerance(f32.decoder[1].crossValueBias, false), "cross bias");
    expectClose(m.decoderPosition, f32.decoderPosition, tolerance(f32.decoderPosition, false), "positions");
    expectClose(m.decoderLnWeight, f32.decoderLnWeight, tolerance(f32.decoderLnWeight, false), "gamma");
  }
}

// Every weight matrix is held in a type the kernels read as it is, so a loaded
// model takes about its model.bin's bytes (int8 rows as int8 with their
// scales, not float32), encoder and cross-attention weights included.
TEST_F(Ct2Directory, WeightsStayInTheirStoredTypeAndSize) {
  struct Case {
    Ct2Weights weights;
    compute::TensorType held;
    double bytesPerFileByte;  // the weights' bytes held over the whole model.bin, at most
  };
  const Case cases[] = {
      {Ct2Weights::float32, compute::TensorType::F32, 1.0},    {Ct2Weights::float16, compute::TensorType::F16, 1.0},
      {Ct2Weights::bfloat16, compute::TensorType::F16, 1.0},   {Ct2Weights::int8, compute::TensorType::I8, 1.0},
      {Ct2Weights::int8Float16, compute::TensorType::I8, 1.0}, {Ct2Weights::int16, compute::TensorType::F32, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(compute::tensorTypeName(c.held) + std::string(" from ") + std::to_string(static_cast<int>(c.weights)));
    test::SyntheticCt2Options options;
    options.weights = c.weights;
    const auto path = write(options, "held" + std::to_string(static_cast<int>(c.weights)));
    std::string error;
    auto model = loadCt2WhisperModel(path, error);
    ASSERT_TRUE(model) << error;
    const WhisperModel& m = model->network;
    const compute::WeightMatrix* matrices[] = {
        &m.conv1,          &m.conv2,          &m.encoder[0].query,    &m.encoder[1].fc2,        &m.tokenEmbedding,
        &m.decoder[0].key, &m.decoder[1].fc1, &m.decoder[1].crossKey, &m.decoder[0].crossValue, &m.decoder[1].crossOut};
    for (const compute::WeightMatrix* matrix : matrices)
      EXPECT_EQ(compute::tensorTypeName(matrix->type), compute::tensorTypeName(c.held));
    const double fileBytes = static_cast<double>(std::filesystem::file_size(path / "model.bin"));
    EXPECT_LE(static_cast<double>(model->weights.bytes()), fileBytes * c.bytesPerFileByte);
    EXPECT_GT(static_cast<double>(model->weights.bytes()), fileBytes * c.bytesPerFileByte * 0.5);
  }
}

// int8 rows of any length (80 bands x 3 is no multiple of 32) and any scale
// (one far below a half's 2^-14) stay int8 with their float32 scales, within
// one step of the row.
TEST_F(Ct2Directory, Int8RowsOfAnyLengthOrScaleStayInt8WithinTheirStep) {
  auto options = test::tinyWhisperOptions();
  options.nMels = 80;
  options.adjust = [](const std::string& name, std::vector<float>& values) {
    // Row 3 of the first decoder fc2 gets a maximum of 1e-3: a step of 7.9e-6, below a half's 2^-14.
    if (name != "decoder.blocks.0.mlp.2.weight") return;
    const size_t row = values.size() / 64;  // 64 rows of 4 x 64
    float top = 0.0f;
    for (size_t i = 3 * row; i < 4 * row; ++i) top = std::max(top, std::fabs(values[i]));
    for (size_t i = 3 * row; i < 4 * row; ++i) values[i] *= 1e-3f / top;
  };
  const auto ggml = dir_.path() / "eighty.ggml";
  test::writeSyntheticWhisperModel(ggml, options);
  std::string error;
  auto reference = loadWhisperModel(ggml, error);
  ASSERT_TRUE(reference) << error;
  test::SyntheticCt2Options ct2;
  ct2.ggmlModel = ggml;
  ct2.weights = Ct2Weights::int8;
  const auto path = dir_.path() / "eighty";
  test::writeSyntheticCt2Directory(path, ct2);
  auto model = loadCt2WhisperModel(path, error);
  ASSERT_TRUE(model) << error;
  const WhisperModel& m = model->network;
  EXPECT_EQ(m.conv1.type, compute::TensorType::I8);
  EXPECT_EQ(m.conv2.type, compute::TensorType::I8);
  EXPECT_EQ(m.decoder[0].fc2.type, compute::TensorType::I8);
  EXPECT_EQ(m.decoder[1].fc2.type, compute::TensorType::I8);
  const std::pair<const compute::WeightMatrix*, const compute::WeightMatrix*> pairs[] = {
      {&m.conv1, &reference->conv1}, {&m.decoder[0].fc2, &reference->decoder[0].fc2}};
  for (const auto& [actual, expected] : pairs) {
    for (int64_t r = 0; r < expected->rows; ++r) {
      const auto want = rowValues(*expected, r);
      expectClose(rowValues(*actual, r), want, maxAbs(want) / 127.0, "row " + std::to_string(r));
    }
  }
  EXPECT_LT(maxAbs(rowValues(m.decoder[0].fc2, 3)), 2e-3);
}

// The int8 folder's weights run through the encoder and the decoder's
// products: its logits follow the float32 folder's within what 8-bit weights
// cost, and rank the same best token.
TEST_F(Ct2Directory, Int8WeightsDecodeCloseToFloat32) {
  VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  std::vector<float> audio = test::readWav(wav).samples;
  audio.resize(3 * 16000);
  std::string error;
  auto reference = loadWhisperModel(ggmlPath(), error);
  ASSERT_TRUE(reference) << error;
  const LogMel mel = computeLogMel(audio.data(), static_cast<int32_t>(audio.size()), reference->filters, 128, 2);

  auto logitsOf = [&](Ct2Weights weights) {
    test::SyntheticCt2Options options;
    options.weights = weights;
    auto model = loadCt2WhisperModel(write(options, "logits" + std::to_string(static_cast<int>(weights))), error);
    EXPECT_TRUE(model) << error;
    if (!model) return std::vector<float>{};
    compute::ThreadPool pool(2);
    WhisperNetwork network(model->network);
    EncoderOutput encoded;
    network.encode(mel, 0, 1500, pool, nullptr, encoded);
    KvCache cache;
    std::vector<DecodeRow> rows;
    const int32_t prompt[] = {50258, 50259, 50359, 50363};
    for (int32_t i = 0; i < 4; ++i) rows.push_back({prompt[i], i, &cache, i == 3});
    std::vector<float> logits;
    network.decode(rows, encoded, pool, logits);
    return logits;
  };
  const std::vector<float> exact = logitsOf(Ct2Weights::float32);
  const std::vector<float> int8 = logitsOf(Ct2Weights::int8);
  ASSERT_EQ(exact.size(), 51865u);
  ASSERT_EQ(int8.size(), exact.size());
  double squares = 0.0, errors = 0.0;
  for (size_t i = 0; i < exact.size(); ++i) {
    squares += static_cast<double>(exact[i]) * exact[i];
    errors += static_cast<double>(int8[i] - exact[i]) * (int8[i] - exact[i]);
  }
  EXPECT_LT(std::sqrt(errors / squares), 0.05);
  EXPECT_EQ(std::max_element(int8.begin(), int8.end()) - int8.begin(),
            std::max_element(exact.begin(), exact.end()) - exact.begin());
}

// An int8 folder runs as CTranslate2 runs it in float32: each weight its
// integer over its row's float32 scale, the activations never rounded. So
// it gives the ids of the same folder converted to float32, and scores
// within float32 summation noise, for beam and greedy search, 80 and 128
// bands, int8 and int8_float16 alike.
TEST_F(Ct2Directory, Int8FolderGivesTheIdsAndScoresOfItsFloat32Copy) {
  VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  std::vector<float> audio = test::readWav(wav).samples;
  audio.resize(3 * 16000);
  audio.resize(30 * 16000, 0.0f);
  for (int bands : {80, 128}) {
    auto ggmlOptions = test::tinyWhisperOptions();
    ggmlOptions.nMels = bands;
    const auto ggml = dir_.path() / ("bands" + std::to_string(bands) + ".ggml");
    test::writeSyntheticWhisperModel(ggml, ggmlOptions);
    std::string error;
    auto reference = loadWhisperModel(ggml, error);
    ASSERT_TRUE(reference) << error;
    const LogMel mel = computeLogMel(audio.data(), static_cast<int32_t>(audio.size()), reference->filters, bands, 2);
    ASSERT_GE(mel.nLen, 3000);
    std::vector<float> features(static_cast<size_t>(bands) * 3000);
    for (int m = 0; m < bands; ++m) {
      std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m) * mel.nLen, 3000,
                  features.begin() + static_cast<std::ptrdiff_t>(m) * 3000);
    }
    for (Ct2Weights weights : {Ct2Weights::int8, Ct2Weights::int8Float16}) {
      const std::string name = std::to_string(bands) + (weights == Ct2Weights::int8 ? "int8" : "int8f16");
      test::SyntheticCt2Options options;
      options.ggmlModel = ggml;
      options.weights = weights;
      const auto int8Path = dir_.path() / name;
      test::writeSyntheticCt2Directory(int8Path, options);
      const auto copyPath = dir_.path() / (name + "-float32");
      writeFloat32Copy(int8Path, copyPath);
      ct2::Whisper int8(int8Path.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32);
      ct2::Whisper float32(copyPath.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32);
      for (size_t beam : {size_t{1}, size_t{5}}) {
        SCOPED_TRACE(name + " beam " + std::to_string(beam));
        ct2::WhisperOptions generation;
        generation.beam_size = beam;
        generation.max_length = 56;
        generation.return_scores = true;
        const ct2::StorageView input({1, bands, 3000}, features);
        const auto expected = float32.generate(input, {kPrompt}, generation)[0].get();
        const auto actual = int8.generate(input, {kPrompt}, generation)[0].get();
        ASSERT_EQ(actual.sequences_ids.size(), 1u);
        ASSERT_EQ(expected.sequences_ids.size(), 1u);
        EXPECT_GE(expected.sequences_ids[0].size(), 20u);
        EXPECT_EQ(actual.sequences_ids[0], expected.sequences_ids[0]);
        ASSERT_EQ(actual.scores.size(), 1u);
        ASSERT_EQ(expected.scores.size(), 1u);
        EXPECT_NEAR(actual.scores[0], expected.scores[0], 1e-5 * std::fabs(expected.scores[0]));
      }
    }
  }
}

// model.bin read from its file piece by piece holds what the whole buffer
// holds: every record (small payloads kept, large ones read where asked, over
// the reader's window boundaries); a file cut after its records were read is
// a reason when a payload is asked for, not a crash or a short copy.
TEST_F(Ct2Directory, AFileReadPieceByPieceHoldsWhatTheWholeBufferHolds) {
  const auto path = write({}, "pieces");
  std::ifstream in(path / "model.bin", std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), size_t{4} << 20);
  std::string error;
  Ct2ModelBin whole, pieces;
  ASSERT_TRUE(parseCt2ModelBin(file.data(), file.size(), whole, error)) << error;
  auto opened = Ct2PayloadFile::open(path / "model.bin", error);
  ASSERT_TRUE(opened) << error;
  ASSERT_TRUE(parseCt2ModelBin(opened, pieces, error)) << error;
  EXPECT_EQ(pieces.version, whole.version);
  EXPECT_EQ(pieces.aliases, whole.aliases);
  ASSERT_EQ(pieces.variables.size(), whole.variables.size());
  size_t left = 0;
  for (const auto& [name, expected] : whole.variables) {
    SCOPED_TRACE(name);
    ASSERT_EQ(pieces.variables.count(name), 1u);
    const Ct2Variable& actual = pieces.variables.at(name);
    EXPECT_EQ(actual.shape, expected.shape);
    EXPECT_EQ(actual.type, expected.type);
    ASSERT_EQ(actual.bytes, expected.bytes);
    EXPECT_EQ(actual.offset, static_cast<uint64_t>(expected.data - file.data()));
    EXPECT_EQ(actual.data == nullptr, actual.bytes > kCt2HeldPayloadBytes);
    left += actual.data == nullptr ? 1 : 0;
    if (actual.shape.empty()) {
      EXPECT_EQ(actual.scalar(), expected.scalar());
    }
    std::vector<unsigned char> bytes(actual.bytes);
    ASSERT_TRUE(pieces.readPayload(actual, bytes.data(), error)) << error;
    EXPECT_EQ(std::memcmp(bytes.data(), expected.data, bytes.size()), 0);
  }
  EXPECT_GE(left, 3u);  // the embedding, the audio positions, the first convolution

  const Ct2Variable& embedding = *pieces.find("decoder/embeddings/weight");
  std::filesystem::resize_file(path / "model.bin", embedding.offset + embedding.bytes / 2);
  std::vector<unsigned char> bytes(embedding.bytes);
  EXPECT_FALSE(pieces.readPayload(embedding, bytes.data(), error));
  EXPECT_EQ(error, "model.bin got shorter while it was read");
}

// Byte surgery on a good float32 model.bin: each damage fails the load with
// its reason (also under the sanitizers: no read past the end).
TEST_F(Ct2Directory, DamagedDirectoriesFailWithTheirReason) {
  const auto good = write({}, "good");
  const std::string bytes = test::readAll(good / "model.bin");
  ASSERT_GT(bytes.size(), 100u);
  // The first record starts at 26: u16 name length, name, rank 0, type code, byte count.
  const size_t nameLength = static_cast<unsigned char>(bytes[26]) | (static_cast<unsigned char>(bytes[27]) << 8);
  const size_t typeAt = 26 + 2 + nameLength + 1;
  auto patched = [&](size_t at, std::string value) {
    std::string copy = bytes;
    copy.replace(at, value.size(), value);
    return copy;
  };
  struct Case {
    const char* what;
    std::string modelBin;
    const char* expected;
  };
  const Case cases[] = {
      {"version 7", patched(0, std::string("\x07\0\0\0", 4)), "Unsupported model binary version 7"},
      {"revision 4", patched(18, std::string("\x04\0\0\0", 4)), "Unsupported model revision 4"},
      {"another spec", patched(6, "Whisper2Spe"), "Unknown model Whisper2Spe"},
      {"byte count", patched(typeAt + 1, std::string("\x02\0\0\0", 4)), "has an invalid payload size"},
      {"cut inside a record", bytes.substr(0, bytes.size() / 2), "File model.bin is incomplete"},
      {"string length 0", patched(26, std::string("\0\0", 2)), "Invalid string length in model.bin"},
      {"type code 6", patched(typeAt, "\x06"), "unknown type code 6"},
      {"alias to a missing name", patched(bytes.size() - 2, "x"), "variable decoder/projection/weight not found"},
      {"empty file", "", "Unable to open file 'model.bin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_.path() / "damaged";
    std::filesystem::remove_all(path);
    std::filesystem::copy(good, path);
    test::writeText(path / "model.bin", c.modelBin);
    std::string error;
    EXPECT_EQ(loadCt2WhisperModel(path, error), nullptr);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }

  struct FileCase {
    const char* removed;
    const char* expected;
  };
  for (const FileCase& c : {FileCase{"config.json", "config.json not found in the model directory"},
                            FileCase{"vocabulary.json", "Cannot load the vocabulary from the model directory"}}) {
    SCOPED_TRACE(c.removed);
    const auto path = dir_.path() / "incomplete";
    std::filesystem::remove_all(path);
    std::filesystem::copy(good, path);
    std::filesystem::remove(path / c.removed);
    std::string error;
    EXPECT_EQ(loadCt2WhisperModel(path, error), nullptr);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// Shapes whose element count passes 2^40 are refused, also when the product
// of their dimensions would wrap around 64 bits to a count that matches an
// empty payload.
TEST(Ct2ModelBin, ShapesPastTheElementLimitAreRefusedBeforeTheyWrap) {
  auto modelBin = [](const std::vector<uint32_t>& dims, uint32_t payloadBytes) {
    ModelBinWriter w;
    w.u32(6);
    w.text("WhisperSpec");
    w.u32(3);
    w.u32(1);
    w.text("x");
    w.u8(static_cast<uint8_t>(dims.size()));
    for (uint32_t d : dims) w.u32(d);
    w.u8(static_cast<uint8_t>(Ct2DataType::int8));
    w.u32(payloadBytes);
    w.out.append(payloadBytes, '\0');
    w.u32(0);  // no aliases
    return w.out;
  };
  struct Case {
    std::vector<uint32_t> dims;
    uint32_t payloadBytes;
    const char* expected;  // empty: it parses
  };
  const Case cases[] = {
      {{1u << 20, 1u << 20, 1u << 24}, 0, "Variable 'x' has an invalid shape"},  // 2^64 wraps to 0
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0, "Variable 'x' has an invalid shape"},
      {{1u << 20, 1u << 21}, 0, "Variable 'x' has an invalid shape"},
      {{1u << 20, 1u << 20}, 0, "Variable 'x' has an invalid payload size"},  // 2^40: the limit itself
      {{0, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0, ""},
      {{3, 5}, 15, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.dims));
    const std::string bytes = modelBin(c.dims, c.payloadBytes);
    Ct2ModelBin bin;
    std::string error;
    const bool parsed =
        parseCt2ModelBin(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), bin, error);
    if (*c.expected == '\0') {
      ASSERT_TRUE(parsed) << error;
      EXPECT_EQ(bin.variables.at("x").elements(), static_cast<int64_t>(c.payloadBytes));
    } else {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(error, c.expected);
    }
  }
}

// Each of the folder's files replaced by a named pipe or a link to a device
// is refused at once, naming the file and what it is, and a text file past
// its bound from its size alone: no load waits for a writer for ever or
// reads a device without end.
TEST_F(Ct2Directory, FilesThatAreNoRegularFilesAreRefusedByNameWithoutWaiting) {
  const auto good = write({}, "good");
  struct Case {
    const char* file;
    const char* replacement;  // "pipe", "zero" (a link to /dev/zero) or "large" (a sparse file past the bound)
    std::string expected;
  };
  const std::string vocabulary = "Cannot load the vocabulary from the model directory: ";
  const Case cases[] = {
      {"model.bin", "pipe", "Unable to open file 'model.bin' in model '"},
      {"model.bin", "zero", "Unable to open file 'model.bin' in model '"},
      {"config.json", "pipe", ""},
      {"config.json", "zero", ""},
      {"config.json", "large", ""},
      {"vocabulary.json", "pipe", vocabulary},
      {"vocabulary.json", "zero", vocabulary},
      {"vocabulary.txt", "pipe", vocabulary},
      {"vocabulary.txt", "large", vocabulary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.replacement);
    const auto path = dir_.path() / "special";
    std::filesystem::remove_all(path);
    std::filesystem::copy(good, path);
    if (std::string(c.file) == "vocabulary.txt") std::filesystem::remove(path / "vocabulary.json");
    const auto file = path / c.file;
    std::filesystem::remove(file);
    const std::string replacement = c.replacement;
    if (replacement == "pipe") {
      test::makeNamedPipe(file);
    } else if (replacement == "zero") {
      std::filesystem::create_symlink("/dev/zero", file);
    } else {
      test::writeText(file, "[]");
      std::filesystem::resize_file(file, kMaxModelTextBytes + 1);
    }
    const test::BoundedRun run = test::runBounded([&] {
      std::string error;
      return loadCt2WhisperModel(path, error) ? std::string("loaded") : error;
    });
    ASSERT_TRUE(run.finished) << run.why;
    const std::string reason = replacement == "pipe"   ? "it is a named pipe, not a regular file"
                               : replacement == "zero" ? "it is a device, not a regular file"
                                                       : "it is 67108865 bytes long, over the limit";
    EXPECT_TRUE(run.text.starts_with(c.expected)) << run.text;
    EXPECT_NE(run.text.find("cannot read " + file.string() + ": " + reason), std::string::npos) << run.text;
  }
}

// int8 and int16 scales that no weight can be divided by (a converter
// writes 127 over the row's largest magnitude, never these) refuse the
// folder, naming the scale and the row, instead of loading weights of inf
// or NaN that would turn every phrase into garbage.
TEST_F(Ct2Directory, ScalesNoWeightCanBeDividedByAreRefusedByName) {
  struct Case {
    Ct2Weights weights;
    float scale;
    const char* expected;  // after "variable <name>_scale holds "
  };
  const Case cases[] = {
      {Ct2Weights::int8, std::nanf(""), "nan for row 3"},
      {Ct2Weights::int8, INFINITY, "inf for row 3"},
      {Ct2Weights::int8, -INFINITY, "-inf for row 3"},
      {Ct2Weights::int8, 0.0f, "0 for row 3"},
      {Ct2Weights::int8, std::numeric_limits<float>::denorm_min(), "1.4013e-45 for row 3"},
      {Ct2Weights::int8, 1e-38f, "1e-38 for row 3"},  // normal, but 127 over it is past a float
      {Ct2Weights::int16, std::nanf(""), "nan,"},
  };
  const std::string weight = "decoder/layer_0/ffn/linear_1/weight";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    test::SyntheticCt2Options options;
    options.weights = c.weights;
    const auto path = write(options, "scaled");
    std::string bytes = test::readAll(path / "model.bin");
    // The scale's record: u16 name length, the name and its NUL, rank, dimensions, type, byte count, payload.
    const std::string name = weight + "_scale";
    std::string key(2, '\0');
    key[0] = static_cast<char>(name.size() + 1);
    key += name + '\0';
    const size_t at = bytes.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t rank = static_cast<unsigned char>(bytes[at + key.size()]);
    const size_t payload = at + key.size() + 1 + 4 * rank + 1 + 4;
    const size_t row = rank == 0 ? 0 : 3;
    std::memcpy(bytes.data() + payload + 4 * row, &c.scale, 4);
    test::writeText(path / "model.bin", bytes);
    std::string error;
    EXPECT_EQ(loadCt2WhisperModel(path, error), nullptr);
    EXPECT_NE(error.find("variable " + name + " holds " + c.expected), std::string::npos) << error;
    EXPECT_NE(error.find("which is no scale a weight can be divided by"), std::string::npos) << error;
    std::filesystem::remove_all(path);
  }
}

// A count stored as a float that is not a whole number, an id past 32 bits,
// and a special or suppressed id outside the logits refuse the folder, naming
// the value; the same files with sound values load.
TEST_F(Ct2Directory, CountsAndIdsThatTheModelCannotUseAreRefusedByName) {
  const auto good = write({}, "good");
  const std::string bytes = test::readAll(good / "model.bin");
  // The scalar record of `name` rewritten as a float32 holding `value`.
  auto floatScalar = [&bytes](const std::string& name, float value) {
    std::string key(2, '\0');
    key[0] = static_cast<char>(name.size() + 1);
    key += name + std::string(2, '\0');  // the name's NUL, rank 0
    const size_t at = bytes.find(key);
    EXPECT_NE(at, std::string::npos) << name;
    const size_t type = at + key.size();
    const size_t stored = static_cast<unsigned char>(bytes[type + 1]);
    std::string record("\0\x04\0\0\0", 5);
    record.append(reinterpret_cast<const char*>(&value), 4);
    std::string copy = bytes;
    copy.replace(type, 5 + stored, record);
    return copy;
  };
  const nlohmann::json config = nlohmann::json::parse(test::readAll(good / "config.json"));
  auto configWith = [&config](const char* key, nlohmann::json ids) {
    nlohmann::json copy = config;
    copy[key] = std::move(ids);
    return copy.dump();
  };
  std::vector<std::string> tokens = nlohmann::json::parse(test::readAll(good / "vocabulary.json"));
  ASSERT_EQ(tokens[50362], "<|nocaptions|>");
  tokens[50362] = "<|unused|>";
  tokens.push_back("<|nocaptions|>");  // id 51865: past the logits
  std::string crlfText;
  const std::vector<std::string> original = nlohmann::json::parse(test::readAll(good / "vocabulary.json"));
  for (const std::string& token : original) crlfText += (crlfText.empty() ? "" : "\r\n") + token;

  struct Case {
    const char* what;
    const char* file;
    std::string content;
    std::string expected;  // empty: it loads
  };
  const Case cases[] = {
      {"num_heads 1e10", "model.bin", floatScalar("encoder/num_heads", 1e10f),
       "variable encoder/num_heads holds 1e+10, which is not a whole number from 0 to 65536"},
      {"num_heads NaN", "model.bin", floatScalar("decoder/num_heads", std::nanf("")),
       "variable decoder/num_heads holds nan"},
      {"num_heads -4", "model.bin", floatScalar("decoder/num_heads", -4.0f), "variable decoder/num_heads holds -4"},
      {"activation 3.5", "model.bin", floatScalar("decoder/activation", 3.5f), "variable decoder/activation holds 3.5"},
      {"num_heads 4 as a float", "model.bin", floatScalar("encoder/num_heads", 4.0f), ""},
      {"suppressed id past 32 bits", "config.json", configWith("suppress_ids", {220, 4294967306ull}),
       "config.json: suppress_ids holds 4294967306, which is not a token id"},
      {"negative language id", "config.json", configWith("lang_ids", {-1}),
       "config.json: lang_ids holds -1, which is not a token id"},
      {"first-step id past the logits", "config.json", configWith("suppress_ids_begin", {220, 51865}),
       "config.json: suppress_ids_begin holds 51865, outside the model's 51865 tokens"},
      {"suppressed id past the logits", "config.json", configWith("suppress_ids", {70000}),
       "config.json: suppress_ids holds 70000, outside the model's 51865 tokens"},
      {"last suppressed id", "config.json", configWith("suppress_ids", {51864}), ""},
      {"no-speech id past the logits", "vocabulary.json", nlohmann::json(tokens).dump(),
       "the vocabulary's no-speech token 51865 is outside the model's 51865 tokens"},
      {"vocabulary.txt with CRLF and no final newline", "vocabulary.txt", crlfText, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_.path() / "edited";
    std::filesystem::remove_all(path);
    std::filesystem::copy(good, path);
    if (std::string(c.file) == "vocabulary.txt") std::filesystem::remove(path / "vocabulary.json");
    test::writeText(path / c.file, c.content);
    std::string error;
    const auto model = loadCt2WhisperModel(path, error);
    if (c.expected.empty()) {
      ASSERT_NE(model, nullptr) << error;
      EXPECT_EQ(model->noSpeech, 50362);
      EXPECT_EQ(model->vocabulary.tokens.size(), 51865u);
      EXPECT_EQ(model->vocabulary.find("<|endoftext|>"), 50257);
    } else {
      EXPECT_EQ(model, nullptr);
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
  }
}

TEST_F(Ct2Directory, ConfigKeysThatAreMissingOrNullReadAsEmptyLists) {
  const Ct2WhisperConfig config = parseCt2WhisperConfig(R"({"suppress_ids": null, "lang_ids": [50259, 50260]})");
  EXPECT_TRUE(config.suppressIds.empty());
  EXPECT_TRUE(config.suppressIdsBegin.empty());
  EXPECT_EQ(config.langIds, (std::vector<int32_t>{50259, 50260}));
  EXPECT_THROW(parseCt2WhisperConfig("[1, 2]"), std::runtime_error);
  EXPECT_THROW(parseCt2WhisperConfig(R"({"suppress_ids": "all"})"), std::runtime_error);

  // vocabulary.txt: CRs are stripped only when every line has one; a duplicate keeps its first id.
  EXPECT_EQ(parseCt2VocabularyText("a\r\nb\r\n").tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parseCt2VocabularyText("a\r\nb\n").tokens, (std::vector<std::string>{"a\r", "b"}));
  // Without a final newline the last line may lack its CR.
  EXPECT_EQ(parseCt2VocabularyText("a\r\n\r\nb").tokens, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parseCt2VocabularyText("a\r\nb\r").tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parseCt2VocabularyText("a\nb\r").tokens, (std::vector<std::string>{"a", "b\r"}));
  const Ct2Vocabulary vocabulary = parseCt2VocabularyJson(R"(["x", "y", "x"])");
  EXPECT_EQ(vocabulary.find("x"), 0);
  EXPECT_FALSE(vocabulary.find("z").has_value());
}

// The ggml path at its full window (1500 positions) and the face on the same
// 3000 frames: with the GELU form made the same, the same greedy ids.
TEST_F(Ct2Directory, SameWeightsGiveTheSameGreedyTokensThroughBothPaths) {
  VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  std::vector<float> audio = test::readWav(wav).samples;
  audio.resize(3 * 16000);

  // What the ggml path forbids with no_timestamps, as config.json entries.
  std::vector<int32_t> suppress = {50257 + 1, 50358, 50359, 50360, 50361, 50362, 50363};
  for (int32_t id = 50259; id < 50259 + 100; ++id) suppress.push_back(id);
  for (int32_t id = 50364; id < 51865; ++id) suppress.push_back(id);

  for (Ct2Weights weights : {Ct2Weights::float32, Ct2Weights::float16}) {
    SCOPED_TRACE(weights == Ct2Weights::float32 ? "float32" : "float16");
    auto ggmlOptions = test::tinyWhisperOptions("header-ggml-tiny.bin", weights == Ct2Weights::float32 ? 0 : 1);
    ggmlOptions.nMels = 128;
    const auto ggmlFile = dir_.path() / "same.ggml";
    test::writeSyntheticWhisperModel(ggmlFile, ggmlOptions);

    test::WhisperContext ggml(ggmlFile);
    ASSERT_NE(ggml.ctx, nullptr);
    ggml.ctx->recognizer.model->encoderExactGelu = ggml.ctx->recognizer.model->decoderExactGelu = true;
    whisper_full_params p = test::quickParams(0);
    p.no_timestamps = true;
    p.suppress_nst = false;
    p.language = "en";
    ASSERT_EQ(whisper_full(ggml.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
    ASSERT_EQ(whisper_full_n_segments(ggml.ctx), 1);
    std::vector<size_t> expected;
    for (int i = 0; i < whisper_full_n_tokens(ggml.ctx, 0); ++i) {
      expected.push_back(static_cast<size_t>(whisper_full_get_token_data(ggml.ctx, 0, i).id));
    }
    if (!expected.empty() && expected.back() == 50257) expected.pop_back();  // the ggml path keeps its end-of-text
    ASSERT_GE(expected.size(), 10u);

    test::SyntheticCt2Options options;
    options.ggmlModel = ggmlFile;
    options.weights = weights;
    options.suppressIds = suppress;
    const auto path = dir_.path() / "same";
    std::filesystem::remove_all(path);
    test::writeSyntheticCt2Directory(path, options);
    ct2::Whisper model(path.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32);

    const LogMel& mel = ggml.ctx->recognizer.mel;
    std::vector<float> features(static_cast<size_t>(128) * 3000);
    for (int m = 0; m < 128; ++m) {
      std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m) * mel.nLen, 3000,
                  features.begin() + static_cast<std::ptrdiff_t>(m) * 3000);
    }
    ct2::WhisperOptions generation;
    generation.beam_size = 1;
    // The ggml path stops after n_text_ctx / 2 - 4 tokens: 28 for this model.
    generation.max_length = 56;
    auto futures = model.generate(ct2::StorageView({1, 128, 3000}, features), {kPrompt}, generation);
    ASSERT_EQ(futures.size(), 1u);
    const ct2::WhisperGenerationResult result = futures[0].get();
    ASSERT_EQ(result.sequences_ids.size(), 1u);
    EXPECT_EQ(result.sequences_ids[0], expected);
  }
}

TEST_F(Ct2Directory, FaceRefusesWhatItCannotRunAndStoresErrorsInTheFutures) {
  const auto path = write({});
  EXPECT_THROW(ct2::Whisper(path.string(), ct2::Device::CUDA, ct2::ComputeType::FLOAT16), std::runtime_error);
  EXPECT_THROW(ct2::Whisper(path.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT16), std::runtime_error);
  ct2::Whisper model(path.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32);
  EXPECT_EQ(model.n_mels(), 128u);
  EXPECT_EQ(model.num_languages(), 99u);

  const ct2::StorageView features({1, 128, 3000}, std::vector<float>(128 * 3000, -1.5f));
  const ct2::StorageView eighty({1, 80, 3000}, std::vector<float>(80 * 3000, -1.5f));
  auto failure = [&](const ct2::StorageView& f, std::vector<std::string> prompt, ct2::WhisperOptions o) {
    auto futures = model.generate(f, {prompt}, o);
    try {
      futures.at(0).get();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  ct2::WhisperOptions defaults;
  ct2::WhisperOptions zeroLength;
  zeroLength.max_length = 1;
  ct2::WhisperOptions noBeam;
  noBeam.beam_size = 0;
  EXPECT_EQ(failure(eighty, kPrompt, defaults),
            "Invalid input features shape: expected an input with shape (1, 128, 3000), but got an input with shape "
            "(1, 80, 3000) instead");
  // CTranslate2 would turn the unknown token into end-of-text without a word.
  EXPECT_NE(failure(features, {"<|startoftranscript|>", "<|xx|>", "<|transcribe|>", "<|notimestamps|>"}, defaults)
                .find("<|xx|> is not in the model's vocabulary"),
            std::string::npos);
  EXPECT_EQ(failure(features, {"<|en|>", "<|notimestamps|>"}, defaults),
            "<|startoftranscript|> token was not found in the prompt");
  EXPECT_NE(failure(features, {"<|startoftranscript|>", "<|en|>", "<|transcribe|>"}, defaults).find("timestamp"),
            std::string::npos);
  EXPECT_EQ(failure(features, kPrompt, zeroLength), "The maximum decoding length must be > 0");
  EXPECT_EQ(failure(features, kPrompt, noBeam), "The beam size must be > 0");
}

// Models whose logits are the same crafted values at every step.
class Ct2Crafted : public Ct2Directory {
 protected:
  std::filesystem::path crafted(const std::map<int32_t, float>& scores, test::SyntheticCt2Options options = {}) {
    auto ggml = test::tinyWhisperOptions();
    ggml.nMels = 128;
    ggml.adjust = test::constantLogits(scores, ggml.nState);
    const auto ggmlFile = dir_.path() / "crafted.ggml";
    test::writeSyntheticWhisperModel(ggmlFile, ggml);
    options.ggmlModel = ggmlFile;
    const auto path = dir_.path() / "crafted";
    std::filesystem::remove_all(path);
    test::writeSyntheticCt2Directory(path, options);
    return path;
  }

  ct2::WhisperGenerationResult run(const std::filesystem::path& path, const ct2::WhisperOptions& options) {
    ct2::Whisper model(path.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32);
    const ct2::StorageView features({1, 128, 3000}, std::vector<float>(128 * 3000, -1.5f));
    return model.generate(features, {kPrompt}, options)[0].get();
  }
};

TEST_F(Ct2Crafted, LanguageDetectionRanksTheLanguageTheModelPrefers) {
  const int32_t german = 50259 + 2;  // en zh de
  const auto path = crafted({{german, 6.0f}, {50259, 4.0f}});
  ct2::Whisper model(path.string(), ct2::Device::CPU, ct2::ComputeType::FLOAT32);
  const ct2::StorageView features({1, 128, 3000}, std::vector<float>(128 * 3000, -1.5f));
  const auto languages = model.detect_language(features)[0].get();
  ASSERT_EQ(languages.size(), 99u);
  EXPECT_EQ(languages[0].first, "<|de|>");
  EXPECT_EQ(languages[1].first, "<|en|>");
  double sum = 0.0;
  for (const auto& language : languages) sum += language.second;
  EXPECT_NEAR(sum, 1.0, 1e-5);
  // Two logits apart: the probabilities stand e^2 apart.
  EXPECT_NEAR(languages[0].second / languages[1].second, std::exp(2.0), 1e-3);
}

TEST_F(Ct2Crafted, StepZeroSuppressionScoreAndLengthLimit) {
  // Every step prefers end-of-text, then " Hello" (2425): suppressing eot at
  // step 0 only gives one word; forbidding it every step runs to the limit.
  const int32_t hello = 2425;
  test::SyntheticCt2Options options;
  options.suppressIdsBegin = std::vector<int32_t>{50257};
  const auto path = crafted({{50257, 8.0f}, {hello, 6.0f}}, options);
  ct2::WhisperOptions greedy;
  greedy.beam_size = 1;
  greedy.return_scores = true;
  const auto one = run(path, greedy);
  ASSERT_EQ(one.sequences_ids.size(), 1u);
  EXPECT_EQ(one.sequences_ids[0], (std::vector<size_t>{static_cast<size_t>(hello)}));
  ASSERT_EQ(one.scores.size(), 1u);
  // log-softmax with every other logit near 0: lp(hello at step 0, eot barred) + lp(eot at step 1), over one id.
  const double others = 51865 - 2;
  const double lpHello = 6.0 - std::log(std::exp(6.0) + others);
  const double lpEot = 8.0 - std::log(std::exp(8.0) + std::exp(6.0) + others);
  EXPECT_NEAR(one.scores[0], lpHello + lpEot, 2e-2);

  ct2::WhisperOptions barred = greedy;
  barred.suppress_tokens = {50257};
  barred.max_length = 20;  // 10 new tokens
  const auto limited = run(path, barred);
  EXPECT_EQ(limited.sequences_ids[0], std::vector<size_t>(10, static_cast<size_t>(hello)));
  // Cut at the limit: n log-probabilities over n ids.
  EXPECT_NEAR(limited.scores[0], 6.0 - std::log(std::exp(6.0) + others), 2e-2);

  // Beam search keeps the greedy result among its candidates, so its best
  // length-normalised score is at least as good; the prompt never comes back.
  ct2::WhisperOptions beam;
  beam.return_scores = true;
  const auto beamed = run(path, beam);
  ASSERT_FALSE(beamed.sequences_ids[0].empty());
  for (size_t id : beamed.sequences_ids[0]) EXPECT_EQ(id, static_cast<size_t>(hello));
  EXPECT_GE(beamed.scores[0], one.scores[0] - 1e-4f);
}

}  // namespace
}  // namespace velquarin::whisper
