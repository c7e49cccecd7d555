#include "audio/vad_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "audio/span_gate.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/wav_reader.h"
#include "whisper/whisper.h"

namespace velquarin::audio {
namespace {

std::vector<float> jfk() { return test::readWav(test::testDataDir() / "jfk.wav").samples; }

TEST(VadGate, LoadFailures) {
  test::TempDir dir;
  VadGate gate;
  const auto missing = dir.path() / "ggml-silero-v5.1.2.bin";
  try {
    gate.load(missing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Silero VAD model not found at: " + missing.string());
  }
  { std::ofstream(missing, std::ios::binary) << "not a model"; }
  try {
    gate.load(missing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Silero VAD model could not be loaded from: " + missing.string() +
                                         " \u2014 whisper_vad_init_from_file_with_params: failed to load VAD model '" +
                                         missing.string() + "': bad magic 0x20746f6e (not a ggml model file)");
  }
  EXPECT_FALSE(gate.loaded());
  const float frame[512] = {};
  EXPECT_EQ(gate.speechProbability(frame, 512), -1.0f);
  gate.reset();  // nothing to clear
}

// A damaged copy of the real model: the message says what the loader found
// wrong, not only that it failed.
TEST(VadGate, ADamagedModelFailsWithTheLoadersReason) {
  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  std::string bytes;
  {
    std::ifstream in(modelPath, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 4096u);
  std::string renamed = bytes;
  const auto tensorName = renamed.find("_model.decoder.rnn.weight_ih");
  ASSERT_NE(tensorName, std::string::npos);
  renamed[tensorName + 1] = 'M';
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"truncated", bytes.substr(0, bytes.size() / 2), "file ends inside"},
      {"header only", bytes.substr(0, 40), "file ends inside the header"},
      {"renamed tensor", renamed, "unknown tensor '_Model.decoder.rnn.weight_ih'"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "ggml-silero-v5.1.2.bin";
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content; }
    VadGate gate;
    try {
      gate.load(path);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Silero VAD model could not be loaded from: " + path.string() + " \u2014 ", 0), 0u)
          << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    EXPECT_FALSE(gate.loaded());
  }
}

TEST(VadGate, ScoresFramesLikeTheRuntime) {
  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  const auto samples = jfk();
  test::LogCapture log;
  VadGate gate;
  gate.load(modelPath);
  EXPECT_EQ(log.count({"LOG ", "vadGate: vad loaded file=ggml-silero-v5.1.2.bin"}), 1u);
  EXPECT_EQ(gate.speechProbability(nullptr, 512), -1.0f);
  EXPECT_EQ(gate.speechProbability(samples.data(), 0), -1.0f);

  whisper_vad_context* reference =
      whisper_vad_init_from_file_with_params(modelPath.c_str(), whisper_vad_default_context_params());
  ASSERT_TRUE(whisper_vad_detect_speech(reference, samples.data(), 512 * 60));
  std::vector<float> expected(whisper_vad_probs(reference), whisper_vad_probs(reference) + 60);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(gate.speechProbability(samples.data() + 512 * i, 512), expected[i]) << i;

  // After reset the same frames score as on a fresh model.
  gate.reset();
  for (int i = 0; i < 60; ++i) ASSERT_EQ(gate.speechProbability(samples.data() + 512 * i, 512), expected[i]) << i;

  // 1000 samples are two chunks; the result is the second one's, zero-padded.
  ASSERT_TRUE(whisper_vad_detect_speech(reference, samples.data(), 1000));
  const float second = whisper_vad_probs(reference)[1];
  gate.reset();
  EXPECT_EQ(gate.speechProbability(samples.data(), 1000), second);
  whisper_vad_free(reference);
}

// A frame the network cannot score gives -1, not the previous frame's value,
// and leaves the state for the frames after it untouched.
TEST(VadGate, UnscorableFrameGivesMinusOne) {
  VELQUARIN_TEST_DATA_FILE(modelPath, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  const auto samples = jfk();
  VadGate clean, broken;
  clean.load(modelPath);
  broken.load(modelPath);
  std::vector<float> bad(samples.begin() + 512 * 11, samples.begin() + 512 * 12);
  bad[7] = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 40; ++i) {
    const float* frame = samples.data() + 512 * i;
    if (i == 20) {
      const float before = broken.speechProbability(frame, 512);
      EXPECT_GT(before, 0.5f);  // speech, so a stale value would pass the threshold
      EXPECT_EQ(broken.speechProbability(bad.data(), 512), -1.0f);
      clean.speechProbability(frame, 512);
      continue;
    }
    ASSERT_EQ(broken.speechProbability(frame, 512), clean.speechProbability(frame, 512)) << i;
  }
}

// The four spoken stretches of jfk.wav come out as four spans with the
// default settings, for both model versions, at the same places.
TEST(VadGate, JfkGivesFourSpansWithDefaults) {
  VELQUARIN_TEST_DATA_FILE(wavPath, "jfk.wav");
  auto samples = jfk();
  // A microphone goes on after the clip: a second of silence lets the last span close.
  samples.resize(samples.size() + 16000, 0.0f);
  std::vector<std::vector<std::pair<double, double>>> results;
  for (const char* model : {"ggml-silero-v5.1.2.bin", "ggml-silero-v6.2.0.bin"}) {
    VELQUARIN_TEST_DATA_FILE(modelPath, model);
    VadGate vad;
    vad.load(modelPath);
    SpanGate gate;
    std::vector<std::pair<double, double>> spans;  // seconds on the clip's timeline
    std::int64_t frame = 0;
    for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
      if (auto span = gate.push(samples.data() + at, 512, vad.speechProbability(samples.data() + at, 512))) {
        frame += span->leadSilenceMs / 32;
        const double start = frame * 0.032;
        frame += static_cast<std::int64_t>(span->samples.size() / 512);
        spans.emplace_back(start, frame * 0.032);
      }
    }
    ASSERT_EQ(spans.size(), 4u) << model;
    results.push_back(spans);
  }
  // Speech found by the published library (centiseconds): 29-221, 330-435, 538-765, 816-1059.
  const double speechStart[] = {0.29, 3.30, 5.38, 8.16};
  const double speechEnd[] = {2.21, 4.35, 7.65, 10.59};
  for (const auto& spans : results) {
    for (int i = 0; i < 4; ++i) {
      // The span holds up to 240 ms of pre-roll before the speech and 416 ms of
      // silence after it (v6 hears speech up to the clip's last frame).
      EXPECT_NEAR(spans[i].first, speechStart[i] - 0.24, 0.15) << i;
      EXPECT_NEAR(spans[i].second, speechEnd[i] + 0.42, i == 3 ? 0.5 : 0.15) << i;
    }
  }
}

}  // namespace
}  // namespace velquarin::audio
