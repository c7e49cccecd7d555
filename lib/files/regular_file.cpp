#include "files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velquarin::files {
namespace {

// What a path names when it is not a regular file, in the user's words.
const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// A regular file's descriptor, empty or not, or -1 with the reason.
int openRegular(const std::filesystem::path& path, std::size_t& size, std::string& error) {
  auto notRegular = [&](mode_t mode) {
    error = "cannot read " + path.string() + ": it is " + fileKind(mode) + ", not a regular file";
  };
  // A named pipe or a device is refused before it is opened at all; should
  // the path be replaced by one meanwhile, the open does not wait on it
  // (non-blocking, no effect on a regular file) and fstat refuses it.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    notRegular(info.st_mode);
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &info) != 0) {
    error = "cannot read " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    notRegular(info.st_mode);
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size = static_cast<std::size_t>(info.st_size);
  return fd;
}

}  // namespace

bool readExactly(int fd, unsigned char* dst, std::size_t size, const std::filesystem::path& path, std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, dst + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? "cannot read " + path.string() + ": " + std::strerror(errno)
                    : "the file got shorter while it was read: " + path.string();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int openRegularFile(const std::filesystem::path& path, std::size_t& size, std::string& error) {
  const int fd = openRegular(path, size, error);
  if (fd >= 0 && size == 0) {
    error = "empty file: " + path.string();
    ::close(fd);
    return -1;
  }
  return fd;
}

FileRead readRegularFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& text, std::string& error,
                         EmptyFile empty) {
  std::error_code status;
  if (!std::filesystem::exists(path, status) && !status) {
    error = "cannot open " + path.string() + ": " + std::strerror(ENOENT);
    return FileRead::missing;
  }
  std::size_t size = 0;
  const int fd = empty == EmptyFile::read ? openRegular(path, size, error) : openRegularFile(path, size, error);
  if (fd < 0) return FileRead::refused;
  if (size > maxBytes) {
    error = "cannot read " + path.string() + ": it is " + std::to_string(size) + " bytes long, over the limit of " +
            std::to_string(maxBytes) + " bytes for such a file";
    ::close(fd);
    return FileRead::refused;
  }
  // At most the size it had when opened: a file that grows meanwhile is read
  // as it was, never without bound.
  text.resize(size);
  const bool read = readExactly(fd, reinterpret_cast<unsigned char*>(text.data()), size, path, error);
  ::close(fd);
  return read ? FileRead::read : FileRead::refused;
}

}  // namespace velquarin::files
