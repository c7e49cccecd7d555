// The self-attention cache grows with the positions decoded. Growing moves
// every layer's keys and values to a new layout; a sequence decoded through
// the growth, or continued on a copy, must give the same logits as one whose
// cache had room from the start. A step's work is split over the pool's
// threads in parts whose rows do not depend on how many threads there are,
// so any pool gives the same logits, bit for bit.
#include "whisper/whisper_model.h"
#include "whisper/whisper_network.h"
#include "whisper_test_models.h"

#include <gtest/gtest.h>

namespace velquarin::whisper {
namespace {

TEST(KvCache, DecodingThroughGrowthAndOnACopyMatchesARoomyCache) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  test::TempDir dir;
  const auto path = dir.path() / "model.bin";
  test::writeSyntheticWhisperModel(path, test::tinyWhisperOptions("header-ggml-tiny.bin", 1));
  std::string error;
  auto model = loadWhisperModel(path, error);
  ASSERT_NE(model, nullptr) << error;
  const WhisperHparams& h = model->hparams;
  ASSERT_EQ(h.nTextCtx, 64);

  compute::ThreadPool pool(2);
  WhisperNetwork network(*model);
  LogMel mel;
  mel.nMel = h.nMels;
  mel.nLen = 64;
  mel.nLenOrg = 64;
  mel.data.assign(static_cast<size_t>(h.nMels) * 64, 0.25f);
  EncoderOutput encoded;
  ASSERT_TRUE(network.encode(mel, 0, 32, pool, nullptr, encoded));

  KvCache growing, roomy, copy;
  growing.reset(h);
  roomy.reset(h);
  roomy.reserve(h.nTextCtx, h);
  std::vector<float> a, b, c;
  for (int32_t position = 0; position < 48; ++position) {
    const int32_t token = 1000 + 37 * position;
    network.decode({DecodeRow{token, position, &growing, true}}, encoded, pool, a);
    network.decode({DecodeRow{token, position, &roomy, true}}, encoded, pool, b);
    ASSERT_EQ(a, b) << "position " << position;
    if (position == 40) {
      copy.reset(h);
      copy.copyFrom(growing, h);
      ASSERT_EQ(copy.length, 41);
    }
    if (position > 40) {
      network.decode({DecodeRow{token, position, &copy, true}}, encoded, pool, c);
      ASSERT_EQ(c, b) << "copy, position " << position;
    }
  }
  EXPECT_GT(growing.capacity, 32);  // it did grow past its first size
}

// A prompt of four rows on one cache, then two sequences stepped together,
// one of them on a copy of the prompt's cache: for f16 and q8_0 weights, a
// pool of 1, 3 or 8 threads gives the same logits at every step.
TEST(KvCache, EveryPoolSizeGivesTheSameLogits) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  for (const int32_t ftype : {1, 7}) {
    SCOPED_TRACE("ftype " + std::to_string(ftype));
    test::TempDir dir;
    const auto path = dir.path() / "model.bin";
    test::SyntheticWhisperOptions options = test::tinyWhisperOptions("header-ggml-tiny.bin", ftype);
    options.nState = 128;  // heads of 32 values: every piece of a head's rows is whole blocks
    options.nTextLayer = 3;
    test::writeSyntheticWhisperModel(path, options);
    std::string error;
    auto model = loadWhisperModel(path, error);
    ASSERT_NE(model, nullptr) << error;
    const WhisperHparams& h = model->hparams;

    std::vector<std::vector<float>> first;  // every step's logits with the first pool
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      compute::ThreadPool pool(threads);
      WhisperNetwork network(*model);
      LogMel mel;
      mel.nMel = h.nMels;
      mel.nLen = 64;
      mel.nLenOrg = 64;
      mel.data.resize(static_cast<size_t>(h.nMels) * 64);
      for (size_t i = 0; i < mel.data.size(); ++i) mel.data[i] = 0.01f * static_cast<float>(i % 97) - 0.3f;
      EncoderOutput encoded;
      ASSERT_TRUE(network.encode(mel, 0, 32, pool, nullptr, encoded));

      std::vector<std::vector<float>> steps;
      KvCache a, b;
      a.reset(h);
      std::vector<DecodeRow> prompt;
      for (int32_t i = 0; i < 4; ++i) prompt.push_back({100 + 7 * i, i, &a, i == 3});
      std::vector<float> logits;
      network.decode(prompt, encoded, pool, logits);
      steps.push_back(logits);
      b.reset(h);
      b.copyFrom(a, h);
      for (int32_t position = 4; position < 12; ++position) {
        network.decode({DecodeRow{300 + position, position, &a, true}, DecodeRow{900 - position, position, &b, true}},
                       encoded, pool, logits);
        ASSERT_EQ(logits.size(), 2u * static_cast<size_t>(h.nVocab));
        steps.push_back(logits);
      }
      if (first.empty()) {
        first = steps;
        continue;
      }
      for (size_t step = 0; step < steps.size(); ++step) ASSERT_EQ(steps[step], first[step]) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace velquarin::whisper
