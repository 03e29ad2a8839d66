#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "sys/durable_files.h"
#include "sys/errors.h"
#include "sys/win_codes.h"
#include "sys/zip.h"

namespace qmo::engldr {
namespace {

namespace win = qmo::sys::win;
namespace zip = qmo::sys::zip;

// Closes a descriptor at the end of its scope.
struct fd_guard {
  int fd = -1;
  explicit fd_guard(int f) : fd(f) {}
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  uint32_t close_now() {
    int f = fd;
    fd = -1;
    return ::close(f) == 0 ? 0 : qmo::sys::last_win_error();
  }
};

// Reads a whole regular file of at most max_size bytes; 223 beyond that. `missing` is the code for a
// path that does not lead to a file.
uint32_t read_regular_file(const std::string& path, uint64_t max_size, uint32_t too_large, uint32_t missing,
                           std::string& out) {
  // Non-blocking, so that a FIFO in a file's place cannot stall the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    return err == ENOENT || err == ENOTDIR ? missing : qmo::sys::win_error_from_errno(err);
  }
  fd_guard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return qmo::sys::last_win_error();
  if (S_ISDIR(st.st_mode)) return win::kAccessDenied;
  if (!S_ISREG(st.st_mode)) return missing;
  if (static_cast<uint64_t>(st.st_size) > max_size) return too_large;
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qmo::sys::last_win_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (out.size() > max_size) return too_large;
  }
  return 0;
}

// Six characters that no other writer is likely to pick at the same time: process id, a counter and
// the clock, mixed. Collisions are still possible; callers create with O_EXCL and try again.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) << 20) ^
               static_cast<uint64_t>(ts.tv_nsec) ^ static_cast<uint64_t>(ts.tv_sec);
  x *= 0x9E3779B97F4A7C15ull;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i, x /= 62) s.push_back(kChars[x % 62]);
  return s;
}

// Unpacked files are written under a short name of their own, so that a long entry name cannot make
// the temporary name too long.
std::string temporary_leaf() { return ".unpack-" + unique_suffix() + ".tmp"; }

// Opens (creating it when missing) the folder `name` inside `parent`, refusing a symbolic link or
// anything that is not a folder, so that nothing written later can land outside the target.
int open_child_folder(int parent, const std::string& name, uint32_t& rc) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    rc = qmo::sys::last_win_error();
    return -1;
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) rc = qmo::sys::last_win_error();
  return fd;
}

// Writes one file into the folder `dir` under `leaf` atomically: a temporary file takes the content
// and is renamed over the name, which replaces a symbolic link there rather than following it.
uint32_t write_file_in(int dir, const std::string& leaf, std::string_view content) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temporary_leaf();
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return qmo::sys::last_win_error();
  }
  if (fd < 0) return win::kFileExists;
  fd_guard guard(fd);
  uint32_t rc = qmo::sys::write_all(fd, content);
  // A replaced file keeps its permission bits (the settings password file is private).
  struct stat old {};
  if (rc == 0 && ::fstatat(dir, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd, old.st_mode & 07777) != 0) {
    rc = qmo::sys::last_win_error();
  }
  if (rc == 0 && ::fsync(fd) != 0) rc = qmo::sys::last_win_error();
  uint32_t close_rc = guard.close_now();
  if (rc == 0) rc = close_rc;
  if (rc == 0 && ::renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) rc = qmo::sys::last_win_error();
  if (rc != 0) ::unlinkat(dir, temp.c_str(), 0);
  return rc;
}

// Restores one checked entry below the target folder.
uint32_t restore_entry(int target, const zip::entry& e) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = e.name.find('/', start);
    parts.push_back(e.name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const size_t folders = e.folder ? parts.size() : parts.size() - 1;
  int dir = target;
  uint32_t rc = 0;
  for (size_t i = 0; i < folders && rc == 0; ++i) {
    int next = open_child_folder(dir, parts[i], rc);
    if (dir != target) ::close(dir);
    dir = next < 0 ? target : next;
  }
  if (rc == 0 && !e.folder) {
    rc = write_file_in(dir, parts.back(), e.content);
    if (rc == 0) (void)::fsync(dir);
  }
  if (dir != target) ::close(dir);
  return rc;
}

}  // namespace

bool regular_file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t pack_archive(const std::string& archive, const std::string& base_folder, const std::vector<std::string>& names) {
  // Created with the usual mode for new files (the umask applies); a replaced archive's mode is taken
  // over below.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = archive + ".tmp-" + unique_suffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      int err = errno;
      return err == ENOENT || err == ENOTDIR ? win::kPathNotFound : qmo::sys::win_error_from_errno(err);
    }
  }
  if (fd < 0) return win::kFileExists;
  fd_guard guard(fd);
  zip::writer out([fd](std::string_view bytes) { return qmo::sys::write_all(fd, bytes); });
  uint32_t rc = 0;
  std::string content;
  for (const std::string& name : names) {
    rc = read_regular_file(base_folder + "/" + name, zip::kMaxFormatSize, win::kFileTooLarge, win::kFileNotFound,
                           content);
    if (rc == 0) rc = out.add(name, content);
    if (rc != 0) break;
  }
  content.clear();
  content.shrink_to_fit();
  if (rc == 0) rc = out.finish();
  struct stat st {};
  if (rc == 0 && ::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0) {
    rc = qmo::sys::last_win_error();
  }
  if (rc == 0 && ::fsync(fd) != 0) rc = qmo::sys::last_win_error();
  uint32_t close_rc = guard.close_now();
  if (rc == 0) rc = close_rc;
  if (rc == 0 && ::rename(temp.c_str(), archive.c_str()) != 0) rc = qmo::sys::last_win_error();
  if (rc != 0) {
    ::unlink(temp.c_str());
    return rc;
  }
  (void)qmo::sys::sync_folder(qmo::sys::parent_folder(archive));
  return 0;
}

uint32_t unpack_archive(const std::string& archive, const std::string& target_folder) {
  std::string bytes;
  uint32_t rc = read_regular_file(archive, zip::kMaxFormatSize, win::kFileCorrupt, win::kFileNotFound, bytes);
  if (rc != 0) return rc;
  int target = ::open(target_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target < 0) {
    int err = errno;
    return err == ENOENT || err == ENOTDIR ? win::kPathNotFound : qmo::sys::win_error_from_errno(err);
  }
  fd_guard guard(target);
  std::vector<zip::entry> entries;
  rc = zip::read_archive(bytes, entries);
  if (rc != 0) return rc;
  bytes.clear();
  bytes.shrink_to_fit();
  for (const zip::entry& e : entries) {
    rc = restore_entry(target, e);
    if (rc != 0) return rc;
  }
  (void)::fsync(target);
  return 0;
}

}  // namespace qmo::engldr
