// The self-attention cache grows with the positions decoded. Growing moves
// every layer's keys and values to a new layout; a sequence decoded through
// the growth, or continued on a copy, must give the same logits as one whose
// cache had room from the start.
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

  ThreadPool pool(2);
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

}  // namespace
}  // namespace velquarin::whisper
