// A folder on a file system that is full, the way a user's disk fills up: a
// small tmpfs mounted over `folder`, into which fill() writes until no byte
// more fits. Where this process may not mount (no CAP_SYS_ADMIN), mounted()
// is false and the caller forces the failure otherwise (FileSizeLimit).
//
//   test::FullFilesystem disk(temp.path() / "disk");
//   writeText(disk.folder() / "settings.txt", old);
//   disk.fill();  // the next write there fails with ENOSPC
#pragma once

#include <cstddef>
#include <filesystem>

namespace velquarin::test {

class FullFilesystem {
 public:
  explicit FullFilesystem(std::filesystem::path folder, std::size_t bytes = 256 * 1024);
  ~FullFilesystem();
  FullFilesystem(const FullFilesystem&) = delete;
  FullFilesystem& operator=(const FullFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Takes every free byte; then frees them again.
  void fill();
  void makeRoom();

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace velquarin::test
