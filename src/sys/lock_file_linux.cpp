#include "sys/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "sys/errors.h"
#include "sys/file_io.h"
#include "sys/win_codes.h"

namespace qmo::sys {

uint32_t lock_file::acquire(const std::string& lock_path) { return take(lock_path, true); }

uint32_t lock_file::try_acquire(const std::string& lock_path) { return take(lock_path, false); }

uint32_t lock_file::take(const std::string& lock_path, bool wait) {
  release();
  // flock works on a descriptor opened for reading, so a lock file that another user created stays
  // usable as long as it can be read.
  unique_fd fd(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return path_error(errno, lock_path);
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? win::kSharingViolation : last_win_error();
  }
  fd_ = std::move(fd);
  return win::kSuccess;
}

}  // namespace qmo::sys
