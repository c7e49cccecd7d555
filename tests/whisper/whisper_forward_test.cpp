// The forward pass (log-mel, encoder, decoder with its cache, logits) against
// an independent NumPy reference, on tiny random models of every weight type.
#include "support/test_data.h"
#include "support/wav_reader.h"
#include "whisper/log_mel.h"
#include "whisper/whisper_model.h"
#include "whisper/whisper_network.h"
#include "whisper_test_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace velquarin::whisper {
namespace {

using test::TempDir;

using test::readFloats;

// Largest |a - b| relative to the reference's largest magnitude.
double relativeError(const float* a, const std::vector<float>& b, size_t n) {
  // `scale` starts at 1e-6 so an all-zero reference does not divide by zero; diff 0.002 against a
  // largest |b| of 4 gives 5e-4.
  double diff = 0.0, scale = 1e-6;
  for (size_t i = 0; i < n; ++i) {
    diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
    scale = std::max(scale, static_cast<double>(std::fabs(b[i])));
  }
  return diff / scale;
}

TEST(WhisperForward, MatchesNumpyReferenceForEveryWeightType) {
  VELQUARIN_REQUIRE_NUMPY(py);
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  VELQUARIN_TEST_DATA_FILE(headerPath, "header-ggml-tiny.bin");
  TempDir dir;
  std::vector<float> audio = test::readWav(wavPath).samples;
  // Truncates or zero-pads to exactly 16000 samples, which fixes the 99 frames checked below.
  audio.resize(16000);  // 1 s
  const auto audioPath = dir.path() / "audio.f32";
  {
    // Raw float32 samples for the reference script.
    std::ofstream out(audioPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 4));
  }
  // Audio context passed both to the script and to encode, so both use the same encoder length.
  constexpr int32_t kCtx = 32;
  const std::vector<int32_t> tokens = {50258, 50259, 50359, 50364, 2425, 1002, 11};

  // ftype codes; the EXPECT_EQ below maps them: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1, 7 Q8_0, 8 Q5_0, 9
  // Q5_1.
  const std::vector<int32_t> ftypes = {0, 1, 2, 3, 7, 8, 9};
  std::string tokenList;
  for (int32_t t : tokens) {
    if (!tokenList.empty()) tokenList.push_back(',');
    tokenList.append(std::to_string(t));
  }
  // Arguments in order: script, audio file, context, comma-separated tokens, output directory,
  // then one quoted model path per ftype appended below.
  std::string command = "'" + py + "' '" + VELQUARIN_SOURCE_DIR + "/tests/whisper/whisper_reference.py' '" +
                        audioPath.string() + "' " + std::to_string(kCtx) + " " + tokenList + " '" +
                        dir.path().string() + "'";
  auto modelPath = [&](int32_t ftype) { return dir.path() / ("model-" + std::to_string(ftype) + ".bin"); };
  for (int32_t ftype : ftypes) {
    auto options = test::tinyWhisperOptions("header-ggml-tiny.bin", ftype);
    // A distinct seed per ftype gives each model its own weights.
    options.seed = 100 + static_cast<uint32_t>(ftype);
    test::writeSyntheticWhisperModel(modelPath(ftype), options);
    command += " '" + modelPath(ftype).string() + "'";
  }
  // One script run covers every model; it writes mel.f32 and, per model, encoder and logits files
  // numbered by position in ftypes, not by ftype.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto refMel = readFloats(dir.path() / "mel.f32");

  for (size_t index = 0; index < ftypes.size(); ++index) {
    const int32_t ftype = ftypes[index];
    SCOPED_TRACE("ftype " + std::to_string(ftype));
    const auto refEncoder = readFloats(dir.path() / ("encoder-" + std::to_string(index) + ".f32"));
    const auto refLogits = readFloats(dir.path() / ("logits-" + std::to_string(index) + ".f32"));

    std::string error;
    auto model = loadWhisperModel(modelPath(ftype), error);
    ASSERT_NE(model, nullptr) << error;
    EXPECT_EQ(model->tokenEmbedding.type, ftype == 0   ? compute::TensorType::F32
                                          : ftype == 1 ? compute::TensorType::F16
                                          : ftype == 2 ? compute::TensorType::Q4_0
                                          : ftype == 3 ? compute::TensorType::Q4_1
                                          : ftype == 7 ? compute::TensorType::Q8_0
                                          : ftype == 8 ? compute::TensorType::Q5_0
                                                       : compute::TensorType::Q5_1);
    compute::ThreadPool pool(2);
    const LogMel mel = computeLogMel(audio.data(), static_cast<int32_t>(audio.size()), model->filters, 80, 2);
    ASSERT_EQ(mel.data.size(), refMel.size());
    EXPECT_EQ(mel.nLenOrg, 99);  // 1 + (16000 + 200 - 400) / 160
    double melDiff = 0.0;
    for (size_t i = 0; i < refMel.size(); ++i)
      melDiff = std::max(melDiff, static_cast<double>(std::fabs(mel.data[i] - refMel[i])));
    // Absolute rather than relative: the bound is 2e-3 on the largest difference.
    EXPECT_LT(melDiff, 2e-3);

    WhisperNetwork network(*model);
    EncoderOutput encoded;
    ASSERT_TRUE(network.encode(mel, 0, kCtx, pool, nullptr, encoded));
    ASSERT_EQ(encoded.features.size(), refEncoder.size());
    EXPECT_LT(relativeError(encoded.features.data(), refEncoder, refEncoder.size()), 1e-3);

    // The prompt in one batch, then the last token alone on the cache.
    const size_t nVocab = static_cast<size_t>(model->hparams.nVocab);
    // One reference row per token, including the last one checked after the cache step.
    ASSERT_EQ(refLogits.size(), tokens.size() * nVocab);
    KvCache cache;
    cache.reset(model->hparams);
    std::vector<DecodeRow> rows;
    // The first six tokens at positions 0..5, all sharing one cache, decoded in one call.
    for (size_t i = 0; i + 1 < tokens.size(); ++i) rows.push_back({tokens[i], static_cast<int32_t>(i), &cache, true});
    std::vector<float> logits;
    network.decode(rows, encoded, pool, logits);
    ASSERT_EQ(logits.size(), (tokens.size() - 1) * nVocab);
    for (size_t row = 0; row + 1 < tokens.size(); ++row) {
      const std::vector<float> ref(refLogits.begin() + static_cast<std::ptrdiff_t>(row * nVocab),
                                   refLogits.begin() + static_cast<std::ptrdiff_t>((row + 1) * nVocab));
      EXPECT_LT(relativeError(logits.data() + row * nVocab, ref, nVocab), 1e-3) << "row " << row;
    }
    const int32_t last = static_cast<int32_t>(tokens.size() - 1);
    // The last token at position 6 alone, reading the keys and values the batch left in the cache;
    // it must match the reference's seventh row.
    network.decode({DecodeRow{tokens.back(), last, &cache, true}}, encoded, pool, logits);
    const std::vector<float> ref(refLogits.end() - static_cast<std::ptrdiff_t>(nVocab), refLogits.end());
    EXPECT_LT(relativeError(logits.data(), ref, nVocab), 1e-3) << "cached step";
  }
}

}  // namespace
}  // namespace velquarin::whisper
