// Makes writes fail the way a full disk does, also for root: while the
// object lives, no file of this process may grow past `bytes`. A write that
// would cross the limit writes what fits and the next one fails with EFBIG
// (SIGXFSZ, which would end the process, is ignored meanwhile).
//
//   { test::FileSizeLimit full(100); ok = saveSettings(file, changed); }
//   EXPECT_FALSE(ok);  // assert after the scope: the test's own output is a file too
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace velquarin::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  struct sigaction previousAction_ {};
};

}  // namespace velquarin::test
