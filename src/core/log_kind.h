// The five kinds of diagnostics files and how long each is kept.
#pragma once

#include <cstddef>
#include <string_view>

namespace velquarin::core {

enum class LogKind : int { Diagnostics = 0, Metrics = 1, Transcripts = 2, Words = 3, Phrases = 4 };
inline constexpr std::size_t kLogKindCount = 5;

enum class KeepFor : int { Off = 0, OneDay = 1, SevenDays = 2, OneMonth = 3 };

// Folder name and settings key suffix: "diagnostics", "metrics", ...
// Any value outside the five gives the Diagnostics row, here and below.
std::string_view logKindId(LogKind kind);
// ".log", ".csv", ".txt", ".wav", ".wav".
std::string_view logKindExtension(LogKind kind);
std::string_view logKindCaption(LogKind kind);
std::string_view logKindDescription(LogKind kind);

// Exact, case-sensitive: "off", "1d", "7d", "1m"; anything else is Off.
KeepFor parseKeepFor(std::string_view text);
// "off", "1d", "7d", "1m"; the Off row for any other value.
std::string_view keepForId(KeepFor keep);
// "No", "Keep 1 day", "Keep 7 days", "Keep 1 month".
std::string_view keepForLabel(KeepFor keep);
// 0, 1, 7, 30 (Off counts as 0).
int keepForDays(KeepFor keep);

}  // namespace velquarin::core
