/*
 * Maps LogKind and KeepFor values to their ids, file extensions, captions, labels and day counts
 * through two constant tables indexed by the enum's number, so each table's row order must match
 * its enum. A number outside a table falls back to row 0, Diagnostics or Off. parseKeepFor is the
 * reverse lookup on the id column and returns the matching row's position as a KeepFor.
 */
#include "core/log_kind.h"

#include <array>

namespace velquarin::core {
namespace {

struct KindRow {
  std::string_view id;
  std::string_view extension;
  std::string_view caption;
  std::string_view description;
};

// Row i describes LogKind i. The size is kLogKindCount, so an extra row fails to compile, while a
// missing one would leave empty views.
constexpr std::array<KindRow, kLogKindCount> kKinds = {{
    {"diagnostics", ".log", "Diagnostics", "What the app did, and what failed. Never the words."},
    {"metrics", ".csv", "Utterance metrics", "Levels, engine, latency and outcome per utterance. No words."},
    {"transcripts", ".txt", "Transcripts", "What was said and what was typed. Your dictation, on disk."},
    {"words", ".wav", "Words (VAD spans)",
     "Each VAD span as a WAV \u2014 the pieces the VAD cut. Your voice, on disk."},
    {"phrases", ".wav", "Phrases (sent to the engine)",
     "Each phrase sent to the engine as a WAV. Your voice, on disk."},
}};

struct KeepRow {
  std::string_view id;
  std::string_view label;
  int days;
};

// "1m" is counted as 30 days.
constexpr std::array<KeepRow, 4> kKeeps = {{
    {"off", "No", 0},
    {"1d", "Keep 1 day", 1},
    {"7d", "Keep 7 days", 7},
    {"1m", "Keep 1 month", 30},
}};

const KindRow& kindRow(LogKind kind) {
  const auto index = static_cast<int>(kind);
  // Guards numbers cast into LogKind.
  if (index < 0 || index >= static_cast<int>(kLogKindCount)) {
    return kKinds[0];
  }
  return kKinds[static_cast<std::size_t>(index)];
}

const KeepRow& keepRow(KeepFor keep) {
  const auto index = static_cast<int>(keep);
  if (index < 0 || index >= static_cast<int>(kKeeps.size())) {
    return kKeeps[0];
  }
  return kKeeps[static_cast<std::size_t>(index)];
}

}  // namespace

std::string_view logKindId(LogKind kind) { return kindRow(kind).id; }
std::string_view logKindExtension(LogKind kind) { return kindRow(kind).extension; }
std::string_view logKindCaption(LogKind kind) { return kindRow(kind).caption; }
std::string_view logKindDescription(LogKind kind) { return kindRow(kind).description; }

KeepFor parseKeepFor(std::string_view text) {
  for (std::size_t i = 0; i < kKeeps.size(); ++i) {
    if (kKeeps[i].id == text) {
      // The position is the KeepFor value, which holds only while rows follow the enum; an empty
      // or unknown text falls through to Off.
      return static_cast<KeepFor>(i);
    }
  }
  return KeepFor::Off;
}

std::string_view keepForId(KeepFor keep) { return keepRow(keep).id; }
std::string_view keepForLabel(KeepFor keep) { return keepRow(keep).label; }
int keepForDays(KeepFor keep) { return keepRow(keep).days; }

}  // namespace velquarin::core
