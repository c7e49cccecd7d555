// One record per utterance that reached an engine, and its two diagnostics
// lines: a metrics CSV row (numbers and lengths, never the words) and a
// transcript line (the words as recognised and as typed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velquarin::app {

struct UtteranceMetrics {
  double peakDbfs = 0;
  double rmsDbfs = 0;
  std::int64_t audioMs = 0;
  std::int64_t leadSilenceMs = 0;
  std::int64_t spans = 0;
  std::int64_t engineMs = 0;
  float avgLogProb = 0;
  std::string engine;
  std::string model;
  std::string language;
  std::string raw;
  std::string typed;
  std::string outcome;
};

inline constexpr std::string_view kMetricsHeader =
    "time,audioMs,leadSilenceMs,spans,peakDbfs,rmsDbfs,engine,model,language,engineMs,avgLogProb,chars,outcome";

// At most this many bytes per metrics row; the rest is cut.
inline constexpr std::size_t kMaxMetricsRowBytes = 511;

// The CSV row for `time` (an isoTimestampUtc text). Numbers use "." whatever
// the locale.
std::string formatMetricsRow(const UtteranceMetrics& metrics, std::string_view time);

// time, outcome and raw text, tab-separated; "→" and the typed text follow
// when something was typed that differs from the raw text.
std::string formatTranscriptLine(const UtteranceMetrics& metrics, std::string_view time);

// The peak and the sum of squares of audio that arrives in pieces.
struct AudioLevels {
  double peak = 0;
  double sumSquares = 0;
  std::uint64_t samples = 0;

  void add(const float* data, std::size_t count);
  // Over every sample added; 0 for none.
  double rms() const;
};

// 20·log10 of a level, never below -180 dBFS.
double toDbfs(double level);

}  // namespace velquarin::app
