// Advisory locks that keep writers of one file apart, in this process and across processes.
//
// A file that is replaced by renaming (file_io.h) gets a new identity with every version, so writers
// never lock the data file itself. The lock of a file is a small lock file of its own in the lock
// folder of the machine, /dev/shm, where users do not see it (nothing is left beside the data file),
// named "pelbase-lock-" and a 128-bit hash of the file's path with its folder made canonical. Every
// process that names one file, by whatever path (relative, through a linked folder), meets on one
// lock file; the last name of the path is taken as it stands, since a writer replaces a link there
// rather than following it.
//
// The lock file exists only while a lock is held or waited for: the holder removes it on release,
// while still holding it, and whoever acquires checks after taking the lock that the name still
// leads to the file it locked (else it was removed meanwhile and the acquire starts over). So two
// processes never hold locks on two different files of one name, and a finished operation leaves
// nothing behind. A lock file that another user made may be impossible for this user to remove (the
// lock folder is sticky); it then stays there, still correct for the next holder, until its owner's
// next release.
#pragma once
#include <cstdint>
#include <string>

#include "sys/files/unique_fd.h"

namespace qmo::sys {

// One exclusive lock, held from a successful acquire until release() or destruction. The lock
// belongs to this object alone: a second lock_file on the same file waits (or fails to try) even
// within one process. Move-only; one thread at a time.
class lock_file {
 public:
  lock_file() = default;
  ~lock_file() { release(); }
  lock_file(lock_file&& other) noexcept;
  lock_file& operator=(lock_file&& other) noexcept;

  // Waits until the lock of `file` (which need not exist) is held. 0, or a code: 3 when the folder of
  // `file` is missing, else the code of making the lock file (5 when the lock folder refuses it).
  [[nodiscard]] uint32_t acquire(const std::string& file);
  // As acquire(), without waiting: 32 when another holder has the lock.
  [[nodiscard]] uint32_t try_acquire(const std::string& file);
  // Gives the lock up and removes the lock file.
  void release() noexcept;
  [[nodiscard]] bool held() const noexcept { return fd_.valid(); }

  // The lock file that stands for `file` ("" when the folder of `file` cannot be made canonical).
  // For diagnostics and tests.
  [[nodiscard]] static std::string lock_path_for(const std::string& file);

 private:
  uint32_t take(const std::string& file, bool wait);
  unique_fd fd_;
  std::string path_;
};

}  // namespace qmo::sys
