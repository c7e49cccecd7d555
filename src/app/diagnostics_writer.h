// The run's diagnostics files apart from the log: the store of this run, the
// metrics and transcript rows of each utterance and the WAV dumps of spans
// and phrases. Every pipeline writes through one writer; each call takes the
// store's lock, so rows from different threads never interleave, and each
// does nothing while its kind is off or no store is open.
#pragma once

#include <ctime>
#include <memory>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/utterance_metrics.h"
#include "core/log_store.h"
#include "core/settings.h"

namespace velquarin::app {

class DiagnosticsWriter {
 public:
  // The retention sweep, a fresh store for the run that began at `runStart`,
  // the log file (this run's diagnostics file, or none while that kind is
  // off) and the metrics header.
  void open(const core::LogSettings& logs, std::time_t runStart);
  // The store goes; later writes do nothing.
  void close();
  // A new store of `logs` for the same run takes the place of the old one:
  // the metrics, transcripts, words and phrases follow it from their next
  // write. The log file stays the one chosen at the start.
  void replaceStore(const core::LogSettings& logs, std::time_t runStart);
  // The root the store writes under; empty without a store.
  std::filesystem::path root();

  // The CSV header, unless this run's metrics file exists already.
  void writeMetricsHeader();
  void writeMetricsRow(const UtteranceMetrics& metrics);
  void writeTranscriptRow(const UtteranceMetrics& metrics);
  // A numbered WAV file of `samples` (16 kHz mono) in the folder of `kind`;
  // `when` names the second it belongs to.
  void dumpWav(core::LogKind kind, const std::vector<float>& samples, std::time_t when);
  void dumpWav(core::LogKind kind, const std::vector<float>& samples) { dumpWav(kind, samples, std::time(nullptr)); }

 private:
  std::mutex mutex_;
  std::unique_ptr<core::LogStore> store_;
};

}  // namespace velquarin::app
