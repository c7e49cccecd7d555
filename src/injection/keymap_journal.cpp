/*
 * Keeps a journal of rebound keycodes as text: a fixed header line, then one line per keycode with
 * the decimal keycode followed by its original keysyms in hex, separated by single spaces.
 * formatKeymapJournal and parseKeymapJournal are inverses for entries with a keycode in 8–255 and
 * a non-empty row. writeKeymapJournal formats the journal and replaces the file through a
 * temporary; readKeymapJournal reads the file with a size limit and parses it.
 * holdsTemporaryBinding decides, keycode by keycode, whether a journalled row should be restored.
 */
#include "injection/keymap_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/private_files.h"
#include "files/regular_file.h"

namespace velquarin::injection {
namespace {

constexpr std::string_view kFirstLine = "velquarin keymap journal 1";

bool parseNumber(std::string_view word, int base, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return error == std::errc() && end == word.data() + word.size();
}

}  // namespace

std::string formatKeymapJournal(const std::vector<JournalEntry>& entries) {
  std::string text(kFirstLine);
  text += '\n';
  // 16 bytes hold the at most 8 hex digits of a 32-bit keysym.
  char buffer[16];
  for (const JournalEntry& entry : entries) {
    // An entry with an empty row becomes a keycode-only line, which parsing drops.
    text += std::to_string(entry.keycode);
    for (const KeySymbol keySymbol : entry.original) {
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, keySymbol, 16).ptr;
      text += ' ';
      text.append(buffer, end);
    }
    text += '\n';
  }
  return text;
}

std::vector<JournalEntry> parseKeymapJournal(std::string_view text) {
  std::vector<JournalEntry> entries;
  bool first = true;
  // Parsing works line by line and needs each line's terminating line feed.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // A last line without its line feed may have been cut short.
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      // A wrong or missing header yields no entries at all, not a partial list.
      if (line != kFirstLine) return {};
      continue;
    }
    JournalEntry entry;
    bool valid = true;
    bool keycodeRead = false;
    // The first word is the keycode and the rest are keysyms. A doubled space gives an empty word,
    // which fails to parse and invalidates the whole line.
    for (std::size_t at = 0; at < line.size() && valid;) {
      std::size_t space = line.find(' ', at);
      if (space == std::string_view::npos) space = line.size();
      std::uint64_t value = 0;
      if (!keycodeRead) {
        // 8–255 is the core protocol's keycode range.
        valid = parseNumber(line.substr(at, space - at), 10, value) && value >= 8 && value <= 255;
        entry.keycode = static_cast<int>(value);
        keycodeRead = true;
      } else {
        valid = parseNumber(line.substr(at, space - at), 16, value) && value <= 0xFFFFFFFFu;
        entry.original.push_back(static_cast<KeySymbol>(value));
      }
      at = space + 1;
    }
    // A bad line is skipped alone; the lines around it still count.
    if (valid && keycodeRead && !entry.original.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

// Trace: original {0x61, 0x41} with current {0x61, 0x61} differs and holds only 0x61, so it gives
// true. Current {0x61, 0x41} holds two keysyms, and current {0, 0} holds none, so both give false.
// A current row equal to the original also gives false.
bool holdsTemporaryBinding(const std::vector<KeySymbol>& current, const std::vector<KeySymbol>& original) {
  const std::size_t width = std::max(current.size(), original.size());
  // The shorter row is padded with kNoKeySymbol so rows of unequal width compare level by level.
  auto at = [](const std::vector<KeySymbol>& row, std::size_t i) { return i < row.size() ? row[i] : kNoKeySymbol; };
  bool differs = false;
  KeySymbol bound = kNoKeySymbol;
  for (std::size_t i = 0; i < width; ++i) {
    const KeySymbol now = at(current, i);
    if (now != at(original, i)) differs = true;
    if (now == kNoKeySymbol) continue;
    if (bound != kNoKeySymbol && now != bound) return false;
    bound = now;
  }
  return differs && bound != kNoKeySymbol;
}

bool writeKeymapJournal(const std::filesystem::path& path, const std::vector<JournalEntry>& entries) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  const std::string text = formatKeymapJournal(entries);
  // O_NOFOLLOW refuses a symbolic link at the temporary path, O_TRUNC discards a leftover from an
  // earlier failed write, and 0600 keeps the file owner-only.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A single write call; a short write counts as failure.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::error_code error;
  // The rename happens only after a complete write, so the journal at path is replaced whole.
  if (written) std::filesystem::rename(temporary, path, error);
  if (!written || error) {
    // On failure the temporary file is removed and the old journal stays as it was.
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

std::vector<JournalEntry> readKeymapJournal(const std::filesystem::path& path, std::string* why) {
  std::string text, error;
  const files::FileRead found =
      files::readRegularFile(path, core::kMaxConfigFileBytes, text, error, files::EmptyFile::read);
  // why is filled only on refusal; a missing file gives an empty result without a reason.
  if (found == files::FileRead::refused && why != nullptr) *why = error;
  return found == files::FileRead::read ? parseKeymapJournal(text) : std::vector<JournalEntry>{};
}

void removeKeymapJournal(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload keeps a missing file from throwing.
  std::filesystem::remove(path, error);
}

}  // namespace velquarin::injection
