// The diagnostics writer on a temporary folder: which files each kind gets,
// and nothing at all while a kind is off or the store is closed.
#include "app/diagnostics_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "dictation_fakes.h"
#include "support/log_capture.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

using test::fileLines;

// Each test gets its own temporary folder, captured log output, log settings aimed at that folder
// and an unopened writer; a kind is off until a test sets keepFor for it.
class DiagnosticsWriterTest : public ::testing::Test {
 protected:
  DiagnosticsWriterTest() { logs.folder = (temp.path() / "diagnostics").string(); }
  // The destructor body runs before members are destroyed, so the writer lets go of its files
  // while the temporary folder still exists.
  ~DiagnosticsWriterTest() override { writer.close(); }

  std::vector<std::filesystem::path> filesIn(const char* id) { return test::filesIn(temp.path() / "diagnostics" / id); }

  // The tests' substring checks look for these values in the written rows, such as 3000 for
  // audioMs and the engine and model names.
  UtteranceMetrics typedUtterance() {
    UtteranceMetrics m;
    m.audioMs = 3000;
    m.spans = 1;
    m.engine = "whisperCpp";
    m.model = "m.bin";
    m.raw = "hello";
    m.typed = "Hello";
    m.outcome = "typed";
    return m;
  }

  test::TempDir temp;
  test::LogCapture log;
  core::LogSettings logs;
  DiagnosticsWriter writer;
  const std::time_t runStart = 1'767'225'600;  // 2026-01-01
};

TEST_F(DiagnosticsWriterTest, RowsGoToTheRunsFilesWithOneHeader) {
  logs.keepFor[core::LogKind::Metrics] = "7d";
  logs.keepFor[core::LogKind::Transcripts] = "7d";
  writer.open(logs, runStart);
  writer.writeMetricsHeader();  // the file exists: no second header
  writer.writeMetricsRow(typedUtterance());
  writer.writeTranscriptRow(typedUtterance());
  const auto metrics = filesIn("metrics");
  ASSERT_EQ(metrics.size(), 1u);
  const auto rows = fileLines(metrics[0]);
  // Header plus one row shows that open already wrote the header and the explicit call added none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::string(kMetricsHeader));
  EXPECT_NE(rows[1].find(",3000,0,1,"), std::string::npos) << rows[1];
  // The column after the model reads auto although typedUtterance sets nothing for it.
  EXPECT_NE(rows[1].find(",whisperCpp,m.bin,auto,"), std::string::npos) << rows[1];
  const auto transcripts = filesIn("transcripts");
  ASSERT_EQ(transcripts.size(), 1u);
  const auto lines = fileLines(transcripts[0]);
  ASSERT_EQ(lines.size(), 1u);
  // A transcript line is tab-separated: outcome, raw text, an arrow, then the typed text.
  EXPECT_NE(lines[0].find("\ttyped\thello\t\u2192\tHello"), std::string::npos) << lines[0];
}

TEST_F(DiagnosticsWriterTest, NothingIsWrittenWhileAKindIsOffOrTheStoreIsClosed) {
  logs.keepFor[core::LogKind::Words] = "1d";
  writer.open(logs, runStart);
  writer.writeMetricsHeader();
  writer.writeMetricsRow(typedUtterance());
  writer.writeTranscriptRow(typedUtterance());
  writer.dumpWav(core::LogKind::Phrases, std::vector<float>(160, 0.5f));
  writer.dumpWav(core::LogKind::Words, std::vector<float>(160, 0.5f));
  writer.close();
  writer.dumpWav(core::LogKind::Words, std::vector<float>(160, 0.5f));
  writer.writeMetricsRow(typedUtterance());
  EXPECT_TRUE(filesIn("metrics").empty());
  EXPECT_TRUE(filesIn("transcripts").empty());
  EXPECT_TRUE(filesIn("phrases").empty());
  // Only Words was on, and only its dump before close counts. Metrics, transcripts and Phrases had
  // no retention, and the writes after close add nothing.
  EXPECT_EQ(filesIn("words").size(), 1u);
}

// Both WAV kinds of one span carry the second they were given, and a file
// is never overwritten by another of the same second.
TEST_F(DiagnosticsWriterTest, WavDumpsAreNumberedWithinTheirSecond) {
  logs.keepFor[core::LogKind::Words] = "1d";
  logs.keepFor[core::LogKind::Phrases] = "1d";
  writer.open(logs, runStart);
  // 1600 samples make 44 + 3200 = 3244 bytes, a 44-byte WAV header and two bytes per sample.
  const std::vector<float> samples(1600, 0.25f);
  for (int i = 0; i < 2; ++i) {
    writer.dumpWav(core::LogKind::Words, samples, runStart + 5);
    writer.dumpWav(core::LogKind::Phrases, samples, runStart + 5);
  }
  const auto words = filesIn("words");
  const auto phrases = filesIn("phrases");
  ASSERT_EQ(words.size(), 2u);
  ASSERT_EQ(phrases.size(), 2u);
  EXPECT_EQ(words[0].filename(), phrases[0].filename());
  // Two dumps of one kind in the same second get distinct names, while a Words and Phrases pair
  // from one iteration shares a name.
  EXPECT_NE(words[0].filename(), words[1].filename());
  EXPECT_EQ(std::filesystem::file_size(words[0]), 44u + 1600u * 2u);
}

// Rows from several threads land whole, one per line.
TEST_F(DiagnosticsWriterTest, RowsFromManyThreadsNeverInterleave) {
  logs.keepFor[core::LogKind::Metrics] = "7d";
  writer.open(logs, runStart);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) writer.writeMetricsRow(typedUtterance());
    });
  }
  for (auto& thread : threads) thread.join();
  const auto rows = fileLines(filesIn("metrics").at(0));
  // Four threads of 50 rows give 200 rows, plus the single header line: 201.
  ASSERT_EQ(rows.size(), 201u);
  // Every line after the header must still hold a row's own fields, so a row split or merged with
  // another fails here.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].find(",5,typed"), std::string::npos) << rows[i];
}

}  // namespace
}  // namespace velquarin::app
