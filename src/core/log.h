// The process-wide log: levelled, channelled lines with key=value fields.
//
// Lines logged before the application names its log file are held in memory
// (at most 256); setLogFile() writes them out, and every later line is
// appended to the file the moment it is logged. The file is opened and closed
// for every line and moves aside to "velquarin.log.1" at 4 MiB.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velquarin::core {

enum class LogLevel : int { Log = 0, Warn = 1, Err = 2 };

// "LOG ", "WARN", "ERR ", or "????" for any other value.
std::string_view logLevelWord(LogLevel level);

// One key=value field. Text values are written as they are, except that CR
// and LF become \r and \n, every other control character \xNN and a
// backslash \\, so a value can never start a line of its own; a value over
// kMaxLogValueBytes is cut there, followed by "...[N bytes]" with its whole
// length. Reals print with four decimals ("rms=0.5000"), wholes as digits.
std::string logField(std::string_view key, std::string_view value);
std::string logField(std::string_view key, double value);
std::string logField(std::string_view key, std::int64_t value);
template <std::integral T>
requires(!std::same_as<T, std::int64_t> && !std::same_as<T, bool>) std::string logField(std::string_view key, T value) {
  return logField(key, static_cast<std::int64_t>(value));
}
std::string logField(std::string_view key, const char* value);
std::string logField(std::string_view key, const std::string& value);

// A switch as a log field shows it: "yes" or "no".
inline const char* yesNo(bool on) { return on ? "yes" : "no"; }

// Message, then each field after a single blank; no trailing blank.
template <class... Fields>
std::string joinLogFields(std::string_view message, const Fields&... fields) {
  std::string line(message);
  ((line += ' ', line += fields), ...);
  return line;
}

// Formats "[stamp] LEVEL channel: message" and stores it (see the file
// comment). Every registered secret is removed from the message first
// (secret_redaction.h), so none reaches the file or standard error.
void writeLogLine(LogLevel level, std::string_view channel, std::string_view message);

template <class... Fields>
void logInfo(std::string_view channel, std::string_view message, const Fields&... fields) {
  writeLogLine(LogLevel::Log, channel, joinLogFields(message, fields...));
}
template <class... Fields>
void logWarn(std::string_view channel, std::string_view message, const Fields&... fields) {
  writeLogLine(LogLevel::Warn, channel, joinLogFields(message, fields...));
}
template <class... Fields>
void logError(std::string_view channel, std::string_view message, const Fields&... fields) {
  writeLogLine(LogLevel::Err, channel, joinLogFields(message, fields...));
}

// Names the log file, once per run. An empty path drops the held lines and
// keeps the log off the disk for the rest of the run.
void setLogFile(const std::filesystem::path& path);

// From now on every WARN and ERR line also goes to standard error, whatever
// the log file: the log is off by default, and what went wrong must still
// reach the user.
void copyWarningsToStderr(bool on);

// The current UTC time as "2026-01-31T07:05:09.042Z".
std::string isoTimestampUtc();

// Appends bytes to a file (created 0600), opening and closing it each time.
// Failures are silent: the log never throws to its caller.
void appendToFile(const std::filesystem::path& path, std::string_view text);

// Moves the log file to "velquarin.log.1" once it has reached 4 MiB.
// Called with the log mutex held, after each appended line.
void rotateLogIfLarge();

inline constexpr std::uintmax_t kLogRotateBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxEarlyLogLines = 256;
inline constexpr std::size_t kMaxLogValueBytes = 1000;

}  // namespace velquarin::core
