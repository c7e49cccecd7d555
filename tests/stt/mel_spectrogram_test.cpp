// The CTranslate2 engine's log-mel front end against a NumPy reference of
// Whisper's, and the checks on its filterbank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "stt/mel_spectrogram.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/wav_reader.h"

namespace velquarin::stt {
namespace {

using test::readFloats;

// Runs the NumPy reference script on the same audio for each band count and requires every output
// value to be within 1e-4 of the engine's.
TEST(MelSpectrogramTest, MatchesTheNumpyReferenceOnJfkAt80And128Bands) {
  // The macro supplies `py`, which the command below runs as the interpreter.
  VELQUARIN_REQUIRE_NUMPY(py);
  VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  test::TempDir dir;
  const std::vector<float> audio = test::readWav(wav).samples;
  const auto audioPath = dir.path() / "audio.f32";
  {
    std::ofstream out(audioPath, std::ios::binary);
    // Writes the samples as raw 4-byte floats with no header, so the script reads back exactly
    // what `compute` receives.
    out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 4));
  }
  for (int bands : {80, 128}) {
    SCOPED_TRACE(bands);
    const auto outPath = dir.path() / ("mel" + std::to_string(bands) + ".f32");
    // Each path is wrapped in single quotes so that a temporary directory containing spaces still
    // forms one shell argument.
    const std::string command = "'" + py + "' '" + VELQUARIN_SOURCE_DIR + "/tests/stt/mel_reference.py' '" +
                                audioPath.string() + "' " + std::to_string(bands) + " '" + outPath.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<float> reference = readFloats(outPath);

    MelSpectrogram mel;
    // At 128 bands the engine loads its embedded filterbank; at 80 bands it loads a generated
    // blob, which also exercises `initializeFromBlob`.
    if (bands == 128) {
      mel.initialize();
    } else {
      mel.initializeFromBlob(slaneyFilterbankBlob(bands), bands);
    }
    const MelFeatures features = mel.compute(audio.data(), audio.size());
    // The frame count counts the padding too; jfk.wav is not special here, since for 16000 samples
    // it would be (16000 + 480000) / 160 = 3100.
    EXPECT_EQ(features.nLen, static_cast<int32_t>((audio.size() + 480000) / 160));
    ASSERT_EQ(features.data.size(), reference.size());
    double worst = 0.0;
    for (size_t i = 0; i < reference.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(features.data[i] - reference[i])));
    }
    EXPECT_LT(worst, 1e-4);
  }
}

// `compute` must throw until the engine is initialised; after that, the frame count depends only
// on the sample count, and empty or null input yields no data.
TEST(MelSpectrogramTest, FrameCountsSilenceAndTheUninitialisedCase) {
  MelSpectrogram mel;
  const std::vector<float> silence(16000, 0.0f);
  EXPECT_THROW(mel.compute(silence.data(), silence.size()), std::runtime_error);
  test::LogCapture log;
  mel.initialize();
  // The load is logged exactly once, naming the embedded source and the 128 x 201 shape.
  EXPECT_EQ(log.count({"LOG ", "melSpectrogram: loaded source=embedded nMel=128 nFftBins=201"}), 1u);

  EXPECT_EQ(mel.compute(silence.data(), 16000).nLen, 3100);
  // Integer division: (1 + 480000) / 160 = 3000, so a single sample adds no frame.
  EXPECT_EQ(mel.compute(silence.data(), 1).nLen, 3000);
  EXPECT_TRUE(mel.compute(silence.data(), 0).data.empty());
  EXPECT_TRUE(mel.compute(nullptr, 100).data.empty());
  const MelFeatures quiet = mel.compute(silence.data(), silence.size());
  ASSERT_EQ(quiet.data.size(), 128u * 3100);
  // In silence every filter sum clamps to 1e-10, so log10 gives -10 and that is also the maximum.
  // The floor max(-10, -10 - 8) keeps -10, and (-10 + 4) / 4 = -1.5 everywhere.
  for (float v : quiet.data) ASSERT_FLOAT_EQ(v, -1.5f);
}

// The padding before the audio, computed directly: a reflection of samples
// 200 down to 1 for audio longer than 200 samples, zeros otherwise; then a
// plain DFT per frame in double, the filters, log10 and the clamp.
std::vector<float> directFeatures(const std::vector<float>& samples) {
  // Trace the reflection: with 201 samples, padded[0] = samples[200] and padded[199] = samples[1].
  // With exactly 200 samples there is no samples[200], so the start stays zero.
  constexpr int kFft = 400, kHop = 160, kBins = 201, kMel = 128;
  const std::size_t n = samples.size();
  std::vector<double> padded(n + 480400, 0.0);
  for (std::size_t i = 0; i < n; ++i) padded[200 + i] = samples[i];
  if (n > 200) {
    for (int i = 0; i < 200; ++i) padded[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(200 - i)];
  }
  const std::string blob = slaneyFilterbankBlob(kMel);
  std::vector<float> filters(kMel * kBins);
  // The blob begins with an 8-byte header, and the 128 x 201 float weights follow it row by row.
  std::memcpy(filters.data(), blob.data() + 8, filters.size() * 4);
  const int nLen = static_cast<int>((n + 480000) / kHop);
  // Cells start at -10, which is log10 of the 1e-10 floor. Frames the loop skips therefore already
  // hold the value an all-zero window would give.
  std::vector<double> values(static_cast<std::size_t>(kMel) * nLen, -10.0);
  const double pi = std::acos(-1.0);
  // A frame starting at or after n + 200 lies wholly in the trailing zeros, so it is left at its
  // -10 starting value instead of being computed.
  for (int frame = 0; frame * kHop < static_cast<int>(n) + 200; ++frame) {
    std::vector<double> power(kBins);
    for (int k = 0; k < kBins; ++k) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < kFft; ++j) {
        // Periodic Hann window: it divides by kFft rather than kFft - 1.
        const double window = 0.5 * (1.0 - std::cos(2.0 * pi * j / kFft));
        const double x = padded[static_cast<std::size_t>(frame * kHop + j)] * window;
        re += x * std::cos(2.0 * pi * k * j / kFft);
        im -= x * std::sin(2.0 * pi * k * j / kFft);
      }
      power[static_cast<std::size_t>(k)] = re * re + im * im;
    }
    for (int m = 0; m < kMel; ++m) {
      double s = 0.0;
      for (int k = 0; k < kBins; ++k) {
        s += filters[static_cast<std::size_t>(m * kBins + k)] * power[static_cast<std::size_t>(k)];
      }
      values[static_cast<std::size_t>(m) * nLen + frame] = std::log10(std::max(s, 1e-10));
    }
  }
  // The clamp floor comes from the loudest cell of the whole spectrogram, so it can only be
  // applied after every frame is done.
  const double top = *std::max_element(values.begin(), values.end());
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = static_cast<float>((std::max(values[i], top - 8.0) + 4.0) / 4.0);
  }
  return out;
}

TEST(MelSpectrogramTest, AudioOf200SamplesOrFewerHasASilentStart) {
  MelSpectrogram mel;
  mel.initialize();
  // A fixed seed keeps the random samples, and so any failure, repeatable.
  std::srand(7);
  // Sizes around 200 cover both sides of the reflection boundary: zeros up to 200, reflection from
  // 201 on.
  for (std::size_t n : {1u, 2u, 100u, 199u, 200u, 201u, 300u}) {
    SCOPED_TRACE(n);
    std::vector<float> samples(n);
    for (float& s : samples) s = static_cast<float>(std::rand()) / RAND_MAX - 0.5f;
    const MelFeatures features = mel.compute(samples.data(), n);
    const std::vector<float> expected = directFeatures(samples);
    ASSERT_EQ(features.data.size(), expected.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(features.data[i] - expected[i])));
    }
    EXPECT_LT(worst, 1e-3);
  }
}

TEST(MelSpectrogramTest, TheFilterbankBlobIsCheckedBeforeUse) {
  const std::string blob = slaneyFilterbankBlob(128);
  // 8 header bytes + 128 x 201 floats x 4 bytes = 102920.
  EXPECT_EQ(blob.size(), 102920u);
  struct Case {
    std::string blob;
    const char* message;
  };
  std::string wrongShape = blob;
  // Byte 0 holds the mel count, as the expected message reporting nMel=80 shows.
  wrongShape[0] = 80;
  // Seven bytes is shorter than the header, and 102919 is one byte short of the weights; both are
  // reported as truncated before any shape check.
  const Case cases[] = {
      {blob.substr(0, 7), "embedded mel filterbank is truncated"},
      {blob.substr(0, 102919), "embedded mel filterbank is truncated"},
      {wrongShape, "mel filterbank shape mismatch: got nMel=80 nFftBins=201, expected 128x201"},
  };
  for (const Case& c : cases) {
    MelSpectrogram mel;
    try {
      mel.initializeFromBlob(c.blob, 128);
      // Reached only if loading did not throw, which counts as a failure for that case.
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace velquarin::stt
