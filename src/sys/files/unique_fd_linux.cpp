#include "sys/files/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "sys/core/errors.h"

namespace qmo::sys {

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

uint32_t unique_fd::close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR; retrying could close another
  // thread's new descriptor.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return last_win_error();
}

}  // namespace qmo::sys
