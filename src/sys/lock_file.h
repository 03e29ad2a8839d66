// Advisory lock files that keep writers of one file apart, in this process and across processes.
//
// A file that is replaced by renaming (file_io.h) gets a new identity with every version, so writers
// never lock the data file itself but a lock file beside it ("<file>.lock"). The lock file is
// created when missing and never removed: removing it would let two processes lock two different
// files of one name.
#pragma once
#include <cstdint>
#include <string>

#include "sys/unique_fd.h"

namespace qmo::sys {

// One exclusive lock, held from a successful acquire until release() or destruction. The lock
// belongs to this object alone: a second lock_file on the same path waits (or fails to try) even
// within one process. Move-only; one thread at a time.
class lock_file {
 public:
  lock_file() = default;
  lock_file(lock_file&&) noexcept = default;
  lock_file& operator=(lock_file&&) noexcept = default;

  // Opens the lock file (creating it readable by everyone, mode 0644 less the umask, which is all a
  // lock needs; a symbolic link in its place is refused) and waits until the lock is held. 0, or
  // the code of opening the file: 3 when its folder is missing.
  [[nodiscard]] uint32_t acquire(const std::string& lock_path);
  // As acquire(), without waiting: 32 when another holder has the lock.
  [[nodiscard]] uint32_t try_acquire(const std::string& lock_path);
  void release() noexcept { fd_.reset(); }
  [[nodiscard]] bool held() const noexcept { return fd_.valid(); }

 private:
  uint32_t take(const std::string& lock_path, bool wait);
  unique_fd fd_;
};

}  // namespace qmo::sys
