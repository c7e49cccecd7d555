#include "core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velquarin::core {
namespace {

bool isDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool writeAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool createPrivateDirectories(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  if (folder.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  if (isDirectory(folder)) {
    return true;
  }
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !createPrivateDirectories(parent, error)) {
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int code = errno;
    // Another process may have made it in the meantime; a file of that name is an error.
    if (code == EEXIST && isDirectory(folder)) {
      return true;
    }
    error = std::error_code(code, std::generic_category());
    return false;
  }
  return true;
}

bool createPrivateDirectories(const std::filesystem::path& folder) {
  std::error_code error;
  return createPrivateDirectories(folder, error);
}

bool writePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool ok = writeAllBytes(fd, bytes);
  return (::close(fd) == 0) && ok;
}

bool replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  std::string name = file.filename().string();
  name.insert(0, 1, '.');
  name.append(".XXXXXX");
  std::string temp = (folder / name).string();
  // mkstemp creates the file 0600 with O_EXCL, so nobody else can have it open.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = writeAllBytes(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) {
    // Make the rename itself durable; a failure here leaves a complete file either way.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return true;
  }
  ::unlink(temp.c_str());
  return false;
}

}  // namespace velquarin::core
