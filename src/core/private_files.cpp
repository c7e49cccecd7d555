/*
 * Creates folders and files meant for the user alone. Folders are made 0700, ancestors first.
 * Small files are written straight to a descriptor. replaceFileAtomically writes a hidden 0600
 * temporary file beside the target and renames it over the target. Both the replacement and
 * removeStaleReplacements follow symbolic links to their end first and share the ".name.XXXXXX"
 * pattern, so the cleanup finds the leftovers of a replacement given the same path.
 */
#include "core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velquarin::core {
namespace {

bool isDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where the links starting at `file` end; `file` itself when it is no link.
// A chain too long (or a loop) ends where the search gave up, and the
// replacement then fails there instead of writing somewhere unexpected.
std::filesystem::path linkTarget(std::filesystem::path file) {
  // At most 40 links are followed, so a loop such as a link to itself still ends.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(file, ec);
    if (ec) {
      break;
    }
    // A relative target is relative to the link's own folder, not the working directory.
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  return file;
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

constexpr std::string_view kTempSuffix = ".XXXXXX";

// ".settings.txt.XXXXXX" for "settings.txt".
std::string tempPattern(const std::filesystem::path& file) {
  return "." + file.filename().string() + std::string(kTempSuffix);
}

}  // namespace

bool writeAllBytes(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked; the loop drops what was written and goes on with the
  // rest.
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
  // The parent != folder test stops at the root, whose parent is itself; a relative name like "a"
  // has an empty parent and stops there.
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
  // The 0600 applies only on creation; an existing file keeps its mode and is truncated.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool ok = writeAllBytes(fd, bytes);
  return (::close(fd) == 0) && ok;
}

bool replaceFileAtomically(const std::filesystem::path& link, std::string_view bytes, std::string* why) {
  // Resolving the link first makes the rename replace the target file and leave the link in place.
  const std::filesystem::path file = linkTarget(link);
  const std::filesystem::path folder = folderOf(file);
  const auto fail = [&](const std::string& what, int code) {
    if (why != nullptr) *why = what + " " + file.string() + ": " + std::strerror(code);
    return false;
  };
  struct stat info {};
  // A missing file passes this test, so the first write of a file works too.
  if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (why != nullptr) *why = "cannot replace " + file.string() + ": it is not a regular file";
    return false;
  }
  std::string temp = (folder / tempPattern(file)).string();
  // mkstemp creates the file 0600 with O_EXCL, so nobody else can have it open.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail("cannot create a file beside", errno);
  }
  bool ok = writeAllBytes(fd, bytes) && ::fsync(fd) == 0;
  // errno is saved before close, so a write or fsync error is what gets reported unless close is
  // the only failure.
  int code = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) {
    // Make the rename itself durable; a failure here leaves a complete file either way.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return true;
  }
  // Only a failed rename needs a fresh errno; a write failure keeps the code saved above.
  if (ok) code = errno;
  ::unlink(temp.c_str());
  return fail(ok ? "cannot rename into" : "cannot write", code);
}

void removeStaleReplacements(const std::filesystem::path& link) {
  const std::filesystem::path file = linkTarget(link);
  const std::string pattern = tempPattern(file);
  // The prefix keeps the dot before XXXXXX: for "settings.txt" the pattern ".settings.txt.XXXXXX"
  // has 20 characters and the prefix ".settings.txt." 14, so only 20-character names with that
  // start are removed.
  const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - kTempSuffix.size() + 1);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folderOf(file), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    // Symbolic links are skipped, so the cleanup never unlinks a link that happens to match.
    if (name.size() == pattern.size() && name.starts_with(prefix) && it->is_regular_file(typeError) &&
        !it->is_symlink(typeError)) {
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace velquarin::core
