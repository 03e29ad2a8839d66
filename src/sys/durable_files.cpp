#include "sys/durable_files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/errors.h"
#include "sys/win_codes.h"

namespace qmo::sys {

namespace {

class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  ~fd_holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};


// Windows tells a missing file (2) from a missing folder (3); ENOENT covers both.
uint32_t open_error(const std::string& path, int err) {
  if (err == ENOENT) {
    struct stat st {};
    const std::string parent = parent_folder(path);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return win::kPathNotFound;
  }
  return win_error_from_errno(err);
}


// A temporary file beside `path`, created exclusively so that it never meets another writer's.
uint32_t make_temp_beside(const std::string& path, uint32_t mode, std::string& temp_path, int& fd_out) {
  std::string name = path + ".XXXXXX.tmp";
  const int f = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (f < 0) return open_error(path, errno);
  // The umask must not narrow a mode taken over from the file being replaced.
  if (::fchmod(f, mode) != 0) {
    const uint32_t rc = last_win_error();
    ::close(f);
    ::unlink(name.c_str());
    return rc;
  }
  temp_path = std::move(name);
  fd_out = f;
  return win::kSuccess;
}

// Writes content to a fresh temporary file beside `path` and flushes it. On success the caller owns
// the temporary file's name.
uint32_t write_temp(const std::string& path, std::string_view content, uint32_t mode, int owner,
                    int group, std::string& temp_path) {
  int raw = -1;
  if (uint32_t rc = make_temp_beside(path, mode, temp_path, raw); rc != 0) return rc;
  fd_holder fd(raw);
  uint32_t rc = win::kSuccess;
  // Only a privileged writer can hand the file back to its owner; others keep their own.
  if (owner >= 0 && static_cast<uid_t>(owner) != ::geteuid()) (void)!::fchown(fd.get(), owner, group);
  if ((rc = write_all(fd.get(), content)) == 0 && ::fsync(fd.get()) != 0) rc = last_win_error();
  if (rc != 0) ::unlink(temp_path.c_str());
  return rc;
}

}  // namespace

uint32_t write_all(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_win_error();
    }
    done += static_cast<size_t>(n);
  }
  return win::kSuccess;
}

std::string parent_folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint32_t sync_folder(const std::string& folder) {
  fd_holder dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return last_win_error();
  if (::fsync(dir.get()) != 0) return last_win_error();
  return win::kSuccess;
}

uint32_t read_file_head(const std::string& path, size_t max_bytes, file_head& out) {
  out = file_head{};
  fd_holder fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return open_error(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_win_error();
  out.size = static_cast<uint64_t>(st.st_size);
  out.owner = st.st_uid;
  out.mode = st.st_mode & 07777;
  out.regular = S_ISREG(st.st_mode);
  if (!out.regular) return win::kSuccess;
  out.bytes.resize(max_bytes);
  size_t got = 0;
  while (got < max_bytes) {
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, max_bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const uint32_t rc = last_win_error();
      out.bytes.resize(got);
      return rc;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.bytes.resize(got);
  return win::kSuccess;
}

uint32_t ensure_file(const std::string& path, uint32_t mode, bool& writable) {
  writable = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd >= 0) {
    writable = true;
  } else {
    const int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS) return open_error(path, err);
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return open_error(path, errno);
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return win_error_from_errno(err);
  if (S_ISDIR(st.st_mode)) return win::kAccessDenied;
  return win::kSuccess;
}

uint32_t replace_file(const std::string& path, std::string_view content, uint32_t new_mode) {
  uint32_t mode = new_mode;
  int owner = -1;
  int group = -1;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return win::kAccessDenied;
    mode = st.st_mode & 07777;
    owner = static_cast<int>(st.st_uid);
    group = static_cast<int>(st.st_gid);
  }
  // rename() succeeds on a file the caller may not write as long as the folder is writable; keep
  // the file's own permission authoritative, as an in-place write would.
  if (owner >= 0 && ::access(path.c_str(), W_OK) != 0) return last_win_error();
  std::string temp;
  if (uint32_t rc = write_temp(path, content, mode, owner, group, temp); rc != 0) return rc;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const uint32_t rc = last_win_error();
    ::unlink(temp.c_str());
    return rc;
  }
  return sync_folder(parent_folder(path));
}

uint32_t create_file_once(const std::string& path, std::string_view content, uint32_t mode) {
  std::string temp;
  if (uint32_t rc = write_temp(path, content, mode, -1, -1, temp); rc != 0) return rc;
  // link() refuses an existing name, so the file appears complete and only once.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) return err == EEXIST ? win::kFileExists : win_error_from_errno(err);
  return sync_folder(parent_folder(path));
}

uint32_t create_folders(const std::string& path, uint32_t mode) {
  if (path.empty()) return win::kPathNotFound;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return last_win_error();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_win_error();
  return S_ISDIR(st.st_mode) ? win::kSuccess : win::kAlreadyExists;
}

uint32_t path_owner_and_mode(const std::string& path, uint32_t& owner, uint32_t& mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return open_error(path, errno);
  owner = st.st_uid;
  mode = st.st_mode & 07777;
  return win::kSuccess;
}

uint32_t effective_user_id() noexcept { return ::geteuid(); }

uint32_t exclusive_file_lock::try_acquire(const std::string& lock_path) {
  release();
  // flock works on a descriptor opened for reading, so a lock file that another user created stays
  // usable as long as it can be read.
  fd_holder fd(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return open_error(lock_path, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? win::kSharingViolation : last_win_error();
  }
  fd_ = fd.release();
  return win::kSuccess;
}

void exclusive_file_lock::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qmo::sys
