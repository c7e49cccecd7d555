/*
 * Turns one UtteranceMetrics into a metrics CSV row, with columns in kMetricsHeader's order, and
 * into a transcript line. AudioLevels gathers the peak and the sum of squares across audio pieces,
 * and toDbfs converts its levels. std::to_chars keeps every number free of the locale.
 */
#include "app/utterance_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velquarin::app {

namespace {

void appendFixed(std::string& out, double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // When the conversion fails, "nan" is written, so the row keeps its column count.
  if (result.ec == std::errc()) {
    out.append(buffer, result.ptr);
  } else {
    out += "nan";
  }
}

void appendInt(std::string& out, std::int64_t value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // Any int64 fits in 32 chars, so the result's error code is not checked.
  out.append(buffer, result.ptr);
}

}  // namespace

std::string formatMetricsRow(const UtteranceMetrics& m, std::string_view time) {
  std::string row;
  row.reserve(160);
  row += time;
  row += ',';
  appendInt(row, m.audioMs);
  row += ',';
  appendInt(row, m.leadSilenceMs);
  row += ',';
  appendInt(row, m.spans);
  row += ',';
  appendFixed(row, m.peakDbfs, 2);
  row += ',';
  appendFixed(row, m.rmsDbfs, 2);
  row += ',';
  row += m.engine;
  row += ',';
  row += m.model;
  row += ',';
  // An empty language is written as "auto".
  row += m.language.empty() ? std::string_view("auto") : std::string_view(m.language);
  row += ',';
  appendInt(row, m.engineMs);
  row += ',';
  appendFixed(row, m.avgLogProb, 4);
  row += ',';
  // The chars column is the byte length of the typed text, not a count of code points.
  appendInt(row, static_cast<std::int64_t>(m.typed.size()));
  row += ',';
  row += m.outcome;
  // The cut is by bytes, so the last columns can be lost from a long row.
  if (row.size() > kMaxMetricsRowBytes) row.resize(kMaxMetricsRowBytes);
  return row;
}

std::string formatTranscriptLine(const UtteranceMetrics& m, std::string_view time) {
  std::string line(time);
  line += '\t';
  line += m.outcome;
  line += '\t';
  line += m.raw;
  // The arrow and the typed text are added only when something was typed and it differs from the
  // raw text.
  if (!m.typed.empty() && m.typed != m.raw) {
    line += "\t\u2192\t";
    line += m.typed;
  }
  return line;
}

void AudioLevels::add(const float* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double v = data[i];
    peak = std::max(peak, std::fabs(v));
    sumSquares += v * v;
  }
  samples += count;
}

// Returns 0 when no samples were added, rather than dividing by zero.
double AudioLevels::rms() const { return samples > 0 ? std::sqrt(sumSquares / static_cast<double>(samples)) : 0.0; }

// The 1e-9 floor gives -180 dBFS for silence. A level of 1.0 gives 0, and 0.5 gives about -6.02.
double toDbfs(double level) { return 20.0 * std::log10(std::max(1e-9, level)); }

}  // namespace velquarin::app
