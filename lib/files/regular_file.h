// Reading a file that a user, a tool or an attacker may have replaced with
// something that is not one: a named pipe (whose open would wait for a
// writer for ever), a device such as /dev/zero (which never ends), or a
// sparse file of many gigabytes. Such a file is refused with a reason in the
// user's words before a byte of it is read; a regular file is read within a
// bound the caller gives, and only as long as it was when opened.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velquarin::files {

// Opens a regular, non-empty file to read: its descriptor (and `size`), or
// -1 with the reason. A named pipe or a device is refused without waiting
// on it.
int openRegularFile(const std::filesystem::path& path, std::size_t& size, std::string& error);

// Reads exactly `size` bytes from `fd` into `dst`, or false with the reason
// (which names `path`).
bool readExactly(int fd, unsigned char* dst, std::size_t size, const std::filesystem::path& path, std::string& error);

// Whether an empty file is read (as no text) or refused like an unreadable one.
enum class EmptyFile { refused, read };

// The whole of a regular file of at most `maxBytes`. A file that is not there
// is told apart, for a caller that has another to try or starts on defaults;
// any other failure leaves the reason, which names the file, in `error`.
enum class FileRead { read, missing, refused };
FileRead readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& text, std::string& error,
                         EmptyFile empty = EmptyFile::refused);

}  // namespace velquarin::files
