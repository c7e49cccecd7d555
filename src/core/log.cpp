/*
 * Builds log lines and delivers them from one process-wide state. writeLogLine stamps, levels and
 * redacts a line, then under the state's mutex hands it to the observer, copies WARN and ERR to
 * standard error when asked, and either holds it in memory or appends it to the log file and
 * rotates. Lines are held until setLogFile, which writes them out and switches to file mode for
 * the rest of the run. The logField overloads build the escaped key=value fields that callers join
 * into messages.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/codecs.h"
#include "core/log_state.h"
#include "core/private_files.h"
#include "core/secret_redaction.h"

namespace velquarin::core {
namespace {

std::string formatTimestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto sinceEpoch = now.time_since_epoch();
  // floor rather than duration_cast keeps millis non-negative before the epoch: -1.5 s gives
  // wholeSeconds -2 and millis 500.
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const long long millis = duration_cast<milliseconds>(sinceEpoch - wholeSeconds).count();
  const std::time_t t = static_cast<std::time_t>(wholeSeconds.count());
  std::tm utc{};
  // gmtime_r fills the caller's struct instead of a shared buffer, so threads do not clash.
  gmtime_r(&t, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

// A value can never start a line of its own, hide what follows it from a
// terminal, or fill the log: control characters and the backslash are
// escaped, and a long value is cut at a character boundary.
void appendEscaped(std::string& out, std::string_view value) {
  std::string_view kept = value;
  if (kept.size() > kMaxLogValueBytes) {
    std::size_t cut = kMaxLogValueBytes;
    // Steps back while value[cut] is a UTF-8 continuation byte (10xxxxxx); value[cut] exists
    // because size exceeds cut. If bytes 999 and 1000 form one two-byte character, cut moves to
    // 999 and 999 bytes are kept.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
      --cut;  // not inside a UTF-8 sequence
    }
    kept = value.substr(0, cut);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  // The suffix gives the original length, not the kept one.
  if (kept.size() < value.size()) {
    out += "...[";
    out += std::to_string(value.size());
    out += " bytes]";
  }
}

}  // namespace

// Function-local and leaked on purpose (log_state.h).
LogState& logState() {
  // Heap-made and never deleted, so no destructor runs at exit.
  static LogState* state = new LogState;
  return *state;
}

std::string_view logLevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::Log: return "LOG ";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Err: return "ERR ";
  }
  // Reached only by a number cast into LogLevel.
  return "????";
}

std::string logField(std::string_view key, std::string_view value) {
  std::string field(key);
  field += '=';
  appendEscaped(field, value);
  return field;
}

std::string logField(std::string_view key, const char* value) {
  // A null pointer logs as an empty value.
  return logField(key, std::string_view(value ? value : ""));
}

std::string logField(std::string_view key, const std::string& value) { return logField(key, std::string_view(value)); }

std::string logField(std::string_view key, double value) {
  // snprintf would follow the process locale's decimal mark.
  std::string field(key);
  field += '=';
  field += fixedNumber(value, 4);
  return field;
}

std::string logField(std::string_view key, std::int64_t value) {
  std::string field(key);
  field += '=';
  field += std::to_string(value);
  return field;
}

std::string isoTimestampUtc() { return formatTimestamp(std::chrono::system_clock::now()); }

void appendToFile(const std::filesystem::path& path, std::string_view text) {
  // Opened per line with O_APPEND so each write lands at the end; 0600 applies only when the call
  // creates the file, and O_CLOEXEC keeps it out of child processes. A failed open drops the text.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  writeAllBytes(fd, text);
  ::close(fd);
}

void rotateLogIfLarge() {
  LogState& state = logState();
  if (state.logFilePath.empty()) {
    return;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(state.logFilePath, ec);
  // A size that cannot be read, such as for a missing file, skips rotation.
  if (ec || size < kLogRotateBytes) {
    return;
  }
  // One generation only: an older ".1" is removed first, and errors are ignored; the next line
  // recreates the log through O_CREAT.
  const auto rotated = state.logFilePath.parent_path() / "velquarin.log.1";
  std::filesystem::remove(rotated, ec);
  std::filesystem::rename(state.logFilePath, rotated, ec);
}

void writeLogLine(LogLevel level, std::string_view channel, std::string_view message) {
  std::string line;
  // 40 leaves room for the stamp, level word and separators.
  line.reserve(40 + channel.size() + message.size());
  line += '[';
  line += isoTimestampUtc();
  line += "] ";
  line += logLevelWord(level);
  line += ' ';
  line += channel;
  line += ": ";
  // The one place every line passes, whoever wrote it and wherever it goes.
  line += redactSecrets(message);
  line += '\n';

  LogState& state = logState();
  // Formatting happens before the lock; the lock orders output across threads and covers the
  // rotation.
  std::lock_guard lock(state.mutex);
  if (state.observer) {
    state.observer(line);
  }
  // LOG-level lines never reach standard error.
  if (state.warningsToStderr && level != LogLevel::Log) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (!state.fileMode) {
    // Past 256 held lines the rest are dropped, though the observer and standard error have
    // already had them.
    if (state.earlyLogLines.size() < kMaxEarlyLogLines) {
      state.earlyLogLines.push_back(std::move(line));
    }
    return;
  }
  // File mode with an empty path keeps the log off the disk.
  if (state.logFilePath.empty()) {
    return;
  }
  appendToFile(state.logFilePath, line);
  // Rotation follows the append, so the file can pass 4 MiB by one line before moving.
  rotateLogIfLarge();
}

void copyWarningsToStderr(bool on) {
  LogState& state = logState();
  std::lock_guard lock(state.mutex);
  state.warningsToStderr = on;
}

void setLogFile(const std::filesystem::path& path) {
  LogState& state = logState();
  std::lock_guard lock(state.mutex);
  state.logFilePath = path;
  // Set even for an empty path, so buffering never resumes after this call.
  state.fileMode = true;
  if (!path.empty()) {
    if (path.has_parent_path()) {
      // The result is not checked; if the folder cannot be made, each appendToFile fails silently.
      createPrivateDirectories(path.parent_path());
    }
    for (const auto& line : state.earlyLogLines) {
      appendToFile(path, line);
    }
  }
  // Swapping with an empty vector frees the capacity, which clear would keep.
  std::vector<std::string>().swap(state.earlyLogLines);
}

}  // namespace velquarin::core
