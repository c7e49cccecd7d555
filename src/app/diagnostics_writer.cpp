/*
 * Every method takes mutex_ around each use of store_, so close and replaceStore can swap the
 * store while pipeline threads write rows and dumps. The mutex does not allow a second lock by the
 * same thread. For that reason open releases it before calling writeMetricsHeader, which takes it
 * again.
 */
#include "app/diagnostics_writer.h"

#include <filesystem>

#include "core/codecs.h"
#include "core/log.h"

namespace velquarin::app {

void DiagnosticsWriter::open(const core::LogSettings& logs, std::time_t runStart) {
  // The retention sweep runs before this run's store exists and outside the lock.
  core::sweepOldLogs(core::logRoot(logs.folder), logs, runStart);
  {
    std::lock_guard lock(mutex_);
    store_ = std::make_unique<core::LogStore>(logs, runStart);
    if (store_->isEnabled(core::LogKind::Diagnostics)) {
      core::setLogFile(store_->runFilePath(core::LogKind::Diagnostics));
    } else {
      core::setLogFile({});
    }
  }
  // This call takes mutex_ itself, so it must stay outside the scope above.
  writeMetricsHeader();
}

void DiagnosticsWriter::close() {
  std::lock_guard lock(mutex_);
  store_.reset();
}

void DiagnosticsWriter::replaceStore(const core::LogSettings& logs, std::time_t runStart) {
  // The store is built before the lock is taken, so writers are not held up while it is made.
  auto fresh = std::make_unique<core::LogStore>(logs, runStart);
  std::lock_guard lock(mutex_);
  store_ = std::move(fresh);
}

std::filesystem::path DiagnosticsWriter::root() {
  std::lock_guard lock(mutex_);
  return store_ ? store_->root() : std::filesystem::path();
}

void DiagnosticsWriter::writeMetricsHeader() {
  std::lock_guard lock(mutex_);
  if (!store_ || !store_->isEnabled(core::LogKind::Metrics)) return;
  std::error_code error;
  // A replaced store that points at the same metrics file does not get a second header.
  if (std::filesystem::exists(store_->runFilePath(core::LogKind::Metrics), error)) return;
  store_->appendLine(core::LogKind::Metrics, kMetricsHeader);
}

void DiagnosticsWriter::writeMetricsRow(const UtteranceMetrics& metrics) {
  std::lock_guard lock(mutex_);
  if (!store_ || !store_->isEnabled(core::LogKind::Metrics)) return;
  store_->appendLine(core::LogKind::Metrics, formatMetricsRow(metrics, core::isoTimestampUtc()));
}

void DiagnosticsWriter::writeTranscriptRow(const UtteranceMetrics& metrics) {
  std::lock_guard lock(mutex_);
  if (!store_ || !store_->isEnabled(core::LogKind::Transcripts)) return;
  store_->appendLine(core::LogKind::Transcripts, formatTranscriptLine(metrics, core::isoTimestampUtc()));
}

void DiagnosticsWriter::dumpWav(core::LogKind kind, const std::vector<float>& samples, std::time_t when) {
  std::lock_guard lock(mutex_);
  if (!store_ || !store_->isEnabled(kind)) return;
  store_->writeNumbered(kind, core::floatToWav(samples.data(), samples.size()), when);
}

}  // namespace velquarin::app
