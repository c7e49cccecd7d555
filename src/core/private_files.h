// Files that belong to the user alone: 0600 files in 0700 folders.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velquarin::core {

// The bound within which the program reads a file of its own or of the
// desktop (settings.txt, the autostart entry, user-dirs.dirs, the keymap
// journal): the largest real one holds a few kilobytes, and 16 MiB are
// still read and parsed in a blink.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// Creates `folder` and every missing ancestor with mode 0700 (existing
// folders keep their mode). True when the folder exists afterwards.
bool createPrivateDirectories(const std::filesystem::path& folder, std::error_code& error);
bool createPrivateDirectories(const std::filesystem::path& folder);

// Writes every byte to `fd`, going on after short writes and interrupted
// calls. False at the first real error (a full disk, a size limit).
bool writeAllBytes(int fd, std::string_view bytes);

// Creates or truncates `file` (0600 when created) and writes the bytes.
// True when every byte was written.
bool writePrivateFile(const std::filesystem::path& file, std::string_view bytes);

// Replaces `file` whole: writes a 0600 temporary file (".name.XXXXXX") in
// the same folder, flushes it to disk and renames it over `file`. On any
// failure the temporary file is removed and `file` is left as it was. A
// `file` that is a symbolic link is replaced at its target; the link stays.
// A target that is there but no regular file (a named pipe, a device) is
// never replaced. On failure `why` (when given) says what failed and why, in
// the system's words ("No space left on device").
bool replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, std::string* why = nullptr);

// Removes the temporary files that a replacement of `file` interrupted by a
// crash or a power cut left behind.
void removeStaleReplacements(const std::filesystem::path& file);

}  // namespace velquarin::core
