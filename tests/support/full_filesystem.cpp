/*
 * Mounts a size-limited tmpfs over a folder and fills it through a single filler file, which
 * makeRoom() deletes to free the space again. If the mount fails, mounted_ stays false and the
 * destructor unmounts nothing.
 */
#include "support/full_filesystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velquarin::test {

FullFilesystem::FullFilesystem(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

FullFilesystem::~FullFilesystem() {
  // MNT_DETACH detaches the mount even while files in it are still open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void FullFilesystem::fill() {
  const auto filler = folder_ / ".filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'f');
  // Whole blocks, then single bytes, until the file system refuses.
  for (std::size_t size = block.size(); size > 0; size = size > 1 ? size / 2 : 0) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

void FullFilesystem::makeRoom() {
  std::error_code ignored;
  // The error_code overload keeps a missing filler from throwing.
  std::filesystem::remove(folder_ / ".filler", ignored);
}

}  // namespace velquarin::test
