#include "sys/files/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/shm_names.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {

// The file's path with its folder made canonical; the last name stays as given.
bool canonical_file_path(const std::string& file, std::string& out, int& err) {
  const size_t slash = file.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? file : file.substr(slash + 1);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) {
    err = errno;
    return false;
  }
  out = real;
  std::free(real);
  if (out.back() != '/') out.push_back('/');
  out += leaf;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

}  // namespace

lock_file::lock_file(lock_file&& other) noexcept : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

lock_file& lock_file::operator=(lock_file&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string lock_file::lock_path_for(const std::string& file) {
  std::string canonical;
  int err = 0;
  if (!canonical_file_path(file, canonical, err)) return {};
  return std::string(kShmFolder) + "/pelbase-lock-" + hash128_hex(canonical);
}

uint32_t lock_file::acquire(const std::string& file) { return take(file, true); }

uint32_t lock_file::try_acquire(const std::string& file) { return take(file, false); }

void lock_file::release() noexcept {
  if (!fd_) return;
  // Removed while still locked: a waiter on this very file then finds its name gone and starts
  // over on a fresh one, so nobody ever holds a lock on a file that has no name.
  (void)::unlink(path_.c_str());
  fd_.reset();
  path_.clear();
}

uint32_t lock_file::take(const std::string& file, bool wait) {
  release();
  std::string canonical;
  int err = 0;
  if (!canonical_file_path(file, canonical, err)) return path_error(err, file);
  const std::string path = std::string(kShmFolder) + "/pelbase-lock-" + hash128_hex(canonical);
  for (;;) {
    // Opened without O_CREAT first: the lock folder is sticky and world-writable, where the kernel
    // may refuse O_CREAT on another user's file even when it exists. flock works on a descriptor
    // opened for reading, so a lock file that another user made is usable as long as it is readable.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd && errno == ENOENT) {
      fd.reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (!fd && errno == EEXIST) continue;
      // Readable by every user whatever the umask: users who share the file share its lock.
      if (fd) (void)::fchmod(fd.get(), 0644);
    }
    if (!fd) return win_error_from_errno(errno);
    while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? win::kSharingViolation : last_win_error();
    }
    // The previous holder removes the file on release: a lock on a file that lost its name (or
    // whose name now leads to a newer one) keeps nobody out, so start over.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return last_win_error();
    if (::lstat(path.c_str(), &named) != 0 || !same_file(held, named)) continue;
    fd_ = std::move(fd);
    path_ = path;
    return win::kSuccess;
  }
}

}  // namespace qmo::sys
