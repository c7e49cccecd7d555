/*
 * Lowers the process's file size limit for the object's lifetime. The constructor first saves the
 * previous SIGXFSZ action and RLIMIT_FSIZE and ignores the signal, then sets the new limit; the
 * destructor restores both.
 */
#include "support/file_size_limit.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velquarin::test {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, &previousAction_) != 0 || ::getrlimit(RLIMIT_FSIZE, &previous_) != 0) {
    throw std::runtime_error(std::string("cannot limit the file size: ") + std::strerror(errno));
  }
  rlimit limit = previous_;
  // Only the soft limit is lowered and the hard limit stays as it was, so the destructor may raise
  // the soft one back.
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    ::sigaction(SIGXFSZ, &previousAction_, nullptr);
    throw std::runtime_error(std::string("cannot limit the file size: ") + std::strerror(errno));
  }
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &previous_);
  ::sigaction(SIGXFSZ, &previousAction_, nullptr);
}

}  // namespace velquarin::test
