/*
 * Implements the Linux file service declared in file_io.h on plain system calls, turning every
 * errno into a Windows code through win_error_from_errno, path_error or folder_error. Reads go
 * through open_for_reading and read_up_to, and read_to_end, read_chunks and the whole-file readers
 * build on those two. Writers of finished files (pending_file, resumable_file, replace_file,
 * create_file_once) create a locked temporary name beside the final one, flush it, rename it into
 * place and then flush the folder with sync_folder_at. The flock held on each temporary file and
 * staging folder is the signal that remove_abandoned_temporaries checks before it deletes a name
 * that temporary_target recognises. Folder walks (read_whole_file_in, create_folders,
 * open_folders_in, remove_tree_at) move level by level through descriptors opened relative to the
 * level above.
 */
#include "sys/files/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "sys/core/crypto_random.h"
#include "sys/core/errors.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {

// The piece size of read_chunks and the smallest step by which read_to_end grows its buffer.
constexpr size_t kChunkSize = 64 * 1024;

// Leaves room for the temporary suffix within the 255 bytes a name may have.
constexpr size_t kMaxTempStem = 200;

// File systems whose files the kernel generates on reading.
bool on_generated_file_system(int fd) {
  struct statfs fs {};
  // A failing fstatfs answers false, so a file whose file system cannot be asked counts as an
  // ordinary one.
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case BPF_FS_MAGIC: case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

file_facts facts_of(int fd, const struct stat& st) {
  file_facts f;
  f.kind = S_ISREG(st.st_mode) ? file_kind::regular : S_ISDIR(st.st_mode) ? file_kind::folder : file_kind::other;
  f.size = static_cast<uint64_t>(st.st_size);
  f.owner = st.st_uid;
  f.mode = st.st_mode & 07777;
  // Asked only for regular files: a folder or device on /proc or /sys keeps generated false.
  f.generated = f.kind == file_kind::regular && on_generated_file_system(fd);
  return f;
}

bool is_plain_name(std::string_view leaf) {
  // Rejects the empty name, "." and ".." and anything holding "/", so a leaf always names exactly
  // one entry of the folder it is looked up in and never climbs out of it.
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string_view::npos;
}

// A folder that is missing is a missing path, whichever level of it is missing.
uint32_t folder_error(int err) { return err == ENOENT ? win::kPathNotFound : win_error_from_errno(err); }

// Six characters from [a-zA-Z0-9]: collisions are rare, and the caller creates exclusively and
// draws again.
std::string random_tag() {
  // Used only when the random source fails: the process id and a per-process count keep the tags
  // of concurrent callers apart.
  static std::atomic<uint64_t> counter{0};
  uint64_t x = 0;
  if (crypto_random_bytes(&x, sizeof x) != 0)
    x = (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  // Six base-62 digits of x, lowest first: each step takes x % 62 and then divides x by 62, giving
  // 62^6 (about 5.7e10) possible tags.
  for (int i = 0; i < 6; ++i, x /= 62) s.push_back(kChars[x % 62]);
  return s;
}

// A new name only: renameat2 refuses an existing one; where the file system cannot do that, a hard
// link refuses it just the same.
int publish_at(int from_dir, const char* from, int to_dir, const char* to) {
  // RENAME_NOREPLACE fails with EEXIST when `to` exists, and that error goes back to the caller;
  // only EINVAL and ENOSYS, a file system or kernel without the flag, lead to the hard-link path.
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // linkat never replaces an existing name either, so a taken name gives EEXIST here too; once
  // linked, the file already has its final name, so the removal of the old name is not checked.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  (void)::unlinkat(from_dir, from, 0);
  return 0;
}

// Through "." so that a folder opened only as a path (O_PATH) can be flushed too.
uint32_t sync_folder_at(int folder) {
  unique_fd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return last_win_error();
  if (::fsync(dir.get()) != 0) return last_win_error();
  return win::kSuccess;
}


// Device and inode number identify a file whatever names it has.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `folder` is still the file open as `fd` (a sweeper may have removed it).
bool still_named(int folder, const char* name, int fd) {
  struct stat mine {}, named {};
  // The name is looked at with AT_SYMLINK_NOFOLLOW, so a link now standing in the file's place
  // never counts as the file.
  return ::fstat(fd, &mine) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, named);
}

// The names of a folder open as a folder descriptor (an O_PATH one too). Empty when it cannot be
// listed.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> out;
  // Opened afresh through ".", so the listing has its own descriptor and position and the caller's
  // descriptor is left as it was.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  // fdopendir takes over the descriptor on success, so closedir closes it; only when it fails is
  // the descriptor closed here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

uint32_t remove_tree_at(int folder, const std::string& leaf, int depth) {
  // Tried first as a file: unlinkat without AT_REMOVEDIR removes a link as a name and never
  // touches its target.
  if (::unlinkat(folder, leaf.c_str(), 0) == 0) return win::kSuccess;
  if (errno == ENOENT) return win::kSuccess;
  // unlinkat on a folder fails with EISDIR on Linux; EPERM is taken the same way, and any other
  // error ends the removal.
  if (errno != EISDIR && errno != EPERM) return last_win_error();
  // The leaf given to remove_tree_in has depth 0. A file at depth 128 is still removed, because
  // unlink succeeds first, but a folder there gets 206, and every folder above it stays because
  // its content is not all gone.
  if (depth >= kMaxRemovedDepth) return win::kFilenameExcedRange;
  // O_NOFOLLOW: if a link took the folder's place after the unlink attempt, the open fails instead
  // of descending into the link's target.
  unique_fd sub(::openat(folder, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // ENOENT means something else removed it meanwhile, which is what was wanted.
  if (!sub) return errno == ENOENT ? win::kSuccess : last_win_error();
  uint32_t first = win::kSuccess;
  for (const std::string& name : names_in(sub.get())) {
    const uint32_t rc = remove_tree_at(sub.get(), name, depth + 1);
    // Only the first failure is kept, but the loop goes on so that as much as possible is removed;
    // after any failure this folder itself is not removed.
    if (first == win::kSuccess) first = rc;
  }
  if (first != win::kSuccess) return first;
  if (::unlinkat(folder, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_win_error();
  return win::kSuccess;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Codes and paths

uint32_t path_error(int err, const std::string& path) {
  // Windows tells a missing file (2) from a missing folder (3); ENOENT covers both.
  if (err == ENOENT) {
    // stat follows links, so a parent that is a link to a folder counts as existing. A parent that
    // is missing or is no folder gives 3; otherwise ENOENT falls through to win_error_from_errno
    // like any other errno.
    struct stat st {};
    const std::string parent = parent_folder(path);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return win::kPathNotFound;
  }
  return win_error_from_errno(err);
}

// Examples: "a" gives ".", "/a" gives "/" and "x/y/z" gives "x/y"; a trailing slash counts as the
// last one, so "x/y/" gives "x/y".
std::string parent_folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_directory(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_directory_in(int folder, const std::string& leaf) noexcept {
  struct stat st {};
  return ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_taken(const std::string& path) noexcept {
  struct stat st {};
  // errno is read only when lstat failed; any error other than ENOENT, such as EACCES on a folder
  // on the way, counts as taken.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

uint32_t path_owner_and_mode(const std::string& path, uint32_t& owner, uint32_t& mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path_error(errno, path);
  owner = st.st_uid;
  mode = st.st_mode & 07777;
  return win::kSuccess;
}

// ---------------------------------------------------------------------------------------------
// Reading

uint32_t open_for_reading(const std::string& path, unique_fd& fd, file_facts& facts, bool follow_links) {
  // Non-blocking, so that a FIFO in a file's place cannot stall the caller.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  unique_fd f(::open(path.c_str(), flags));
  if (!f) return path_error(errno, path);
  if (const uint32_t rc = facts_of_open(f.get(), facts); rc != 0) return rc;
  // The descriptor is handed over only once its facts have been read, so on failure `fd` keeps
  // whatever it held before.
  fd = std::move(f);
  return win::kSuccess;
}

uint32_t facts_of_open(int fd, file_facts& facts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_win_error();
  facts = facts_of(fd, st);
  return win::kSuccess;
}

uint32_t read_line(int fd, size_t max_size, std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      line.clear();
      return last_win_error();
    }
    // The end of the stream also ends the line, so a last line without a line feed is returned,
    // and an empty stream gives an empty line and 0.
    if (n == 0 || c == '\n') break;
    // The limit is checked before a byte is added. With max_size 3, "abc\n" gives "abc" and "abcd"
    // fails at 'd'. A carriage return counts toward the limit before it is dropped, so "abc\r\n"
    // with max_size 3 gives 223.
    if (line.size() == max_size) {
      line.clear();
      return win::kFileTooLarge;
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return win::kSuccess;
}

uint32_t read_up_to(int fd, void* buffer, size_t size, size_t& got, int64_t offset) {
  got = 0;
  char* out = static_cast<char*>(buffer);
  while (got < size) {
    // With an offset, each pread starts at offset plus what has already arrived: offset 100 with
    // 30 of 50 bytes in hand asks for the remaining 20 at 130.
    const ssize_t n = offset >= 0 ? ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got))
                                  : ::read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_win_error();
    }
    // 0 from read or pread means the end of the file; `got` then tells the caller how far short of
    // `size` it stopped.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return win::kSuccess;
}

uint32_t read_chunks(int fd, const chunk_sink& sink, int64_t offset) {
  std::string buffer(kChunkSize, '\0');
  uint64_t done = 0;
  for (;;) {
    size_t got = 0;
    const uint32_t rc = read_up_to(fd, buffer.data(), buffer.size(), got,
                                   offset >= 0 ? offset + static_cast<int64_t>(done) : -1);
    // Bytes that arrived before a failure still reach the sink first, and a code from the sink is
    // returned ahead of the read failure.
    if (got != 0) {
      if (const uint32_t sink_rc = sink(std::string_view(buffer.data(), got)); sink_rc != 0) return sink_rc;
    }
    if (rc != 0) return rc;
    // A short piece means the end was reached.
    if (got < buffer.size()) return win::kSuccess;
    done += got;
  }
}

uint32_t read_to_end(int fd, size_t max_size, std::string& out) {
  out.clear();
  struct stat st {};
  // The size is only a hint: files of /proc say 0, and a file may grow while it is read.
  const size_t hint = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096;
  // One byte more than expected, so a full buffer proves there is more. With max_size 10 and a
  // 10-byte file the buffer holds 11 bytes, 10 arrive and the loop ends; an 11th byte would fill
  // it and give 223.
  out.resize(std::min(hint, max_size) + 1);
  size_t filled = 0;
  for (;;) {
    size_t got = 0;
    const uint32_t rc = read_up_to(fd, out.data() + filled, out.size() - filled, got);
    filled += got;
    if (rc != 0) {
      out.clear();
      return rc;
    }
    // A short fill means the end was reached, because read_up_to stops early only at the end or on
    // failure.
    if (filled < out.size()) break;
    if (filled > max_size) {
      out.clear();
      return win::kFileTooLarge;
    }
    // Grows by at least 64 KiB and at most doubles, never past max_size + 1: a /proc file with the
    // hint 4096 and a 1 MiB limit goes from 4097 to 69633 bytes.
    out.resize(std::min(max_size + 1, out.size() + std::max(out.size(), kChunkSize)));
  }
  out.resize(filled);
  return win::kSuccess;
}

uint32_t read_whole_file(const std::string& path, std::string& out, size_t max_size) {
  out.clear();
  unique_fd fd;
  file_facts facts;
  if (const uint32_t rc = open_for_reading(path, fd, facts); rc != 0) return rc;
  if (facts.kind == file_kind::folder) return win::kAccessDenied;
  // A FIFO, socket or device was opened without blocking but is never read from.
  if (facts.kind != file_kind::regular) return win::kFileNotFound;
  // An early refusal based on the size at open time; read_to_end enforces the limit again in case
  // the file grew.
  if (facts.size > max_size) return win::kFileTooLarge;
  return read_to_end(fd.get(), max_size, out);
}

uint32_t read_whole_file_in(int folder, std::string_view relative, std::string& out, size_t max_size) {
  out.clear();
  unique_fd current;
  int at = folder;
  for (;;) {
    const size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    // Also rejects an empty level, so "", "a//b" and a trailing "/" all give 123.
    if (!is_plain_name(name)) return win::kInvalidName;
    const bool last = slash == std::string_view::npos;
    // Non-blocking, so that a FIFO in a file's place cannot stall the caller.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (last ? O_NONBLOCK : O_DIRECTORY);
    unique_fd next(::openat(at, name.c_str(), flags));
    if (!next) {
      const int err = errno;
      struct stat st {};
      // ELOOP or ENOTDIR may come from a link at this level; the lstat check tells a link apart
      // from a file standing where a folder was expected, and that file case falls through to 3.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return win::kCantResolveFilename;
      // For "a/b/c.txt", a missing "a" or "b" gives 3 and a missing "c.txt" gives 2.
      if (err == ENOENT) return last ? win::kFileNotFound : win::kPathNotFound;
      if (err == ENOTDIR) return win::kPathNotFound;
      return win_error_from_errno(err);
    }
    // The previous level's descriptor closes when `current` is replaced; `at` always refers to the
    // level just opened.
    current = std::move(next);
    at = current.get();
    if (last) break;
    relative.remove_prefix(slash + 1);
  }
  struct stat st {};
  if (::fstat(at, &st) != 0) return last_win_error();
  if (S_ISDIR(st.st_mode)) return win::kAccessDenied;
  if (!S_ISREG(st.st_mode)) return win::kFileNotFound;
  if (static_cast<uint64_t>(st.st_size) > max_size) return win::kFileTooLarge;
  return read_to_end(at, max_size, out);
}

uint32_t read_file_head(const std::string& path, size_t max_bytes, file_head& out) {
  out = file_head{};
  unique_fd fd;
  file_facts facts;
  if (const uint32_t rc = open_for_reading(path, fd, facts); rc != 0) return rc;
  out.size = facts.size;
  out.owner = facts.owner;
  out.mode = facts.mode;
  out.regular = facts.kind == file_kind::regular;
  // For anything other than a regular file, size, owner and mode are filled in, nothing is read,
  // and the call still succeeds.
  if (!out.regular) return win::kSuccess;
  out.bytes.resize(max_bytes);
  size_t got = 0;
  const uint32_t rc = read_up_to(fd.get(), out.bytes.data(), max_bytes, got);
  // On a read failure the bytes that did arrive are kept and returned together with the code.
  out.bytes.resize(got);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Writing

uint32_t file_size(int fd, uint64_t& size) {
  size = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) return last_win_error();
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept {
  // Only starts the write-out: the caller goes on writing while the disk catches up.
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

uint32_t write_all(int fd, std::string_view content, size_t* written) {
  size_t done = 0;
  uint32_t rc = win::kSuccess;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = last_win_error();
      break;
    }
    // A write that takes nothing while bytes remain is reported as a full device (112) instead of
    // being retried forever.
    if (n == 0) {
      rc = win::kDiskFull;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return rc;
}

uint32_t append_to_file(const std::string& path, std::string_view content, uint32_t mode) {
  // O_NONBLOCK keeps a FIFO at the name from stalling the open; a FIFO that does open is refused
  // below with 5.
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  // ELOOP is what O_NOFOLLOW gives for a link in the last place.
  if (!fd) return errno == ELOOP ? win::kCantResolveFilename : path_error(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_win_error();
  if (!S_ISREG(st.st_mode)) return win::kAccessDenied;
  const uint32_t rc = write_all(fd.get(), content);
  const uint32_t closed = fd.close();
  // A failure from close counts only when the write succeeded, so the first failure is the one
  // reported.
  return rc != win::kSuccess ? rc : closed;
}

uint32_t remove_file(const std::string& path) {
  // unlink of a folder fails with EISDIR on Linux, which becomes 5; a missing name goes to
  // path_error for 2 or 3.
  if (::unlink(path.c_str()) != 0) return errno == EISDIR ? win::kAccessDenied : path_error(errno, path);
  return win::kSuccess;
}

uint32_t remove_folder(const std::string& path) {
  // rmdir of anything but a folder fails with ENOTDIR, which becomes 267.
  if (::rmdir(path.c_str()) != 0) return errno == ENOTDIR ? win::kDirectory : path_error(errno, path);
  return win::kSuccess;
}

uint32_t write_all_at(int fd, std::string_view content, uint64_t offset) {
  size_t done = 0;
  while (done < content.size()) {
    // pwrite at offset plus what is already written, so the descriptor's position never moves and
    // a partial write continues at the first byte not yet written.
    const ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_win_error();
    }
    if (n == 0) return win::kDiskFull;
    done += static_cast<size_t>(n);
  }
  return win::kSuccess;
}

uint32_t sync_folder(const std::string& folder) {
  unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return last_win_error();
  if (::fsync(dir.get()) != 0) return last_win_error();
  return win::kSuccess;
}

uint32_t ensure_file(const std::string& path, uint32_t mode, bool& writable) {
  writable = false;
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode));
  if (fd) {
    writable = true;
  } else {
    const int err = errno;
    // Only a refusal to write (permission or a read-only file system) leads to the read-only
    // retry; a missing folder or any other error is reported at once.
    if (err != EACCES && err != EPERM && err != EROFS) return path_error(err, path);
    fd.reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) return path_error(errno, path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_win_error();
  if (S_ISDIR(st.st_mode)) return win::kAccessDenied;
  return win::kSuccess;
}

pending_file::~pending_file() { abandon(); }

uint32_t pending_file::open(const std::string& path, unwritable_file if_unwritable, new_file_mode mode) {
  abandon();
  const size_t slash = path.find_last_of('/');
  // Only the last name is checked: "dir/" has an empty leaf and gives 123 before any folder is
  // opened.
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!is_plain_name(leaf)) return win::kInvalidName;
  const std::string folder = parent_folder(path);
  // Only a path: creating, renaming and flushing in the folder need no right to list it.
  own_folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!own_folder_) return folder_error(errno);
  // own_folder_ keeps the folder open for as long as the object lives, so the raw descriptor that
  // open_in stores in folder_ stays valid.
  return open_in(own_folder_.get(), leaf, if_unwritable, mode);
}

uint32_t pending_file::open_in(int folder, const std::string& leaf, unwritable_file if_unwritable,
                               new_file_mode mode) {
  abandon();
  if (!is_plain_name(leaf)) return win::kInvalidName;
  struct stat old {};
  // replacing is set only for a regular file; a missing name or a link means a new file whose bits
  // come from `mode`.
  bool replacing = false;
  if (::fstatat(folder, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link is a name to replace like any other: following it could write outside the folder.
    if (S_ISREG(old.st_mode))
      replacing = true;
    else if (!S_ISLNK(old.st_mode))
      return win::kAccessDenied;
  } else if (errno != ENOENT) {
    return folder_error(errno);
  }
  // With refuse, a regular file this process may not write ends the call before anything is
  // created; with replace, only the folder's permission decides, at create and rename time.
  if (replacing && if_unwritable == unwritable_file::refuse && ::faccessat(folder, leaf.c_str(), W_OK, 0) != 0)
    return last_win_error();

  // A replacement starts private and takes the old file's bits before any content goes in.
  const mode_t create_mode = replacing || mode.exact ? 0600 : (mode.bits & 07777);
  // Cut to kMaxTempStem bytes so the temporary name fits: a 255-byte leaf gives a 200-byte stem
  // and a 211-byte temporary name. The final name is still the whole leaf.
  const std::string stem = leaf.substr(0, kMaxTempStem);
  (void)remove_abandoned_temporaries(folder, [&stem](std::string_view name) { return temporary_target(name) == stem; });
  std::string temp;
  unique_fd fd;
  // Up to 100 tags: EEXIST draws another one, any other openat failure ends the call, and 100
  // taken names give 80.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = stem + "." + random_tag() + ".tmp";
    fd.reset(::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (!fd && errno != EEXIST) return folder_error(errno);
    // The lock tells other writers that this file is alive. Another writer's sweep may have taken
    // the name in the moment before the lock: then draw a new one.
    if (fd && (::flock(fd.get(), LOCK_EX) != 0 || !still_named(folder, temp.c_str(), fd.get()))) fd.reset();
  }
  if (!fd) return win::kFileExists;
  uint32_t rc = win::kSuccess;
  if (replacing) {
    // Only a privileged writer can give the file back to its owner; for others this fails and the
    // file stays theirs. Before the mode: a change of owner clears the set-id bits.
    (void)!::fchown(fd.get(), old.st_uid, old.st_gid);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) rc = last_win_error();
  } else if (mode.exact && ::fchmod(fd.get(), mode.bits & 07777) != 0) {
    rc = last_win_error();
  }
  if (rc != 0) {
    fd.reset();
    (void)::unlinkat(folder, temp.c_str(), 0);
    return rc;
  }
  // Set only on success: after a failure the object holds no temporary file, so abandon() has
  // nothing to remove.
  folder_ = folder;
  file_ = std::move(fd);
  leaf_ = leaf;
  temp_leaf_ = std::move(temp);
  return win::kSuccess;
}

// The temporary file stays open, and so locked, until it has its final name: another writer's
// sweep takes an unlocked temporary file for one whose writer was killed and removes it. fsync
// reports the late write errors (a full disk on a network file system) that close would.
uint32_t pending_file::finish_content() {
  // No open temporary file: open failed, or the content was already committed or abandoned.
  if (!file_ || temp_leaf_.empty()) return win::kInvalidHandle;
  if (::fsync(file_.get()) != 0) return last_win_error();
  return win::kSuccess;
}

uint32_t pending_file::commit() {
  uint32_t rc = finish_content();
  // renameat replaces a file or link at the final name as a name, never following it; any failure,
  // including a folder placed there since open, makes abandon() remove the temporary file.
  if (rc == 0 && ::renameat(folder_, temp_leaf_.c_str(), folder_, leaf_.c_str()) != 0) rc = last_win_error();
  if (rc != 0) {
    abandon();
    return rc;
  }
  // Cleared at once, so a later abandon() or the destructor never unlinks this name, which another
  // writer may later draw for a temporary file of its own.
  temp_leaf_.clear();
  file_.reset();
  (void)sync_folder_at(folder_);
  return win::kSuccess;
}

uint32_t pending_file::commit_new(unique_fd* keep_open) {
  uint32_t rc = finish_content();
  if (rc == 0) {
    // publish_at refuses a taken final name with EEXIST, and the code from that becomes the
    // result; abandon() then removes the temporary file.
    if (const int err = publish_at(folder_, temp_leaf_.c_str(), folder_, leaf_.c_str()); err != 0)
      rc = win_error_from_errno(err);
  }
  if (rc != 0) {
    abandon();
    return rc;
  }
  temp_leaf_.clear();
  // With keep_open, the descriptor and its lock pass to the caller; otherwise the reset closes the
  // file, which releases the lock.
  if (keep_open) *keep_open = std::move(file_);
  file_.reset();
  (void)sync_folder_at(folder_);
  return win::kSuccess;
}

void pending_file::abandon() noexcept {
  file_.reset();
  // Unlinks by name in folder_; temp_leaf_ is empty whenever nothing is held, so a second call, or
  // a call after a commit, removes nothing.
  if (!temp_leaf_.empty()) (void)::unlinkat(folder_, temp_leaf_.c_str(), 0);
  temp_leaf_.clear();
}

resumable_file::~resumable_file() { keep(); }

uint32_t resumable_file::open(const std::string& path, unwritable_file if_unwritable, new_file_mode mode) {
  // keep() first, so a partial file held from an earlier open is either left for a later attempt
  // or removed, and all state starts empty.
  keep();
  const size_t slash = path.find_last_of('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!is_plain_name(leaf)) return win::kInvalidName;
  own_folder_.reset(::open(parent_folder(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!own_folder_) return folder_error(errno);
  const int folder = own_folder_.get();
  struct stat old {};
  if (::fstatat(folder, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return win::kAccessDenied;
    if (S_ISREG(old.st_mode) && if_unwritable == unwritable_file::refuse && ::faccessat(folder, leaf.c_str(), W_OK, 0) != 0)
      return last_win_error();
  } else if (errno != ENOENT) {
    return folder_error(errno);
  }
  // Unlike pending_file, a replacement is created with `mode` too: the old file's bits and owner
  // are taken only at commit().
  const mode_t create_mode = mode.exact ? 0600 : (mode.bits & 07777);
  const std::string stem = leaf.substr(0, kMaxTempStem);
  const std::string partial = stem + ".partial";
  const std::string note = partial + ".note";
  // Anything at the name that is not a partial file of ours (a link, a folder, another user's file,
  // one locked by a writer at work) is left alone: this attempt then writes a private file.
  unique_fd fd(::openat(folder, partial.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, create_mode));
  // These errors mean the partial name cannot be used, and the attempt goes on with a private file
  // rather than failing; any other error, such as a missing folder, ends the call.
  if (!fd && errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EWOULDBLOCK && errno != EACCES &&
      errno != EPERM)
    return folder_error(errno);
  if (fd) {
    struct stat st {};
    // LOCK_NB, so a partial file held by another writer is not waited for. The checks after the
    // lock reject a file renamed away since the open, anything not regular, another user's file
    // and a file with a second hard link.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0 ||
        !still_named(folder, partial.c_str(), fd.get()) || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1)
      fd.reset();
  }
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_win_error();
    held_ = static_cast<uint64_t>(st.st_size);
    // New writes go after the bytes already held; held_ is the size measured after the lock was
    // taken.
    if (::lseek(fd.get(), 0, SEEK_END) < 0) return last_win_error();
    std::string text;
    unique_fd note_fd(::openat(folder, note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat nst {};
    if (note_fd && ::fstat(note_fd.get(), &nst) == 0 && S_ISREG(nst.st_mode) && nst.st_uid == ::geteuid() &&
        read_to_end(note_fd.get(), 64 * 1024, text) == 0) {
      note_ = std::move(text);
    }
    // Content without a note was not left by a writer of this kind (which never keeps one): it is
    // somebody's file that happens to have the name, and stays as it is.
    if (note_.empty() && held_ != 0) {
      // An empty partial file without a note is still used as it stands; keep() removes it again
      // unless restart() gives it a note first.
      fd.reset();
      held_ = 0;
    } else {
      resumable_ = true;
      temp_leaf_ = partial;
      note_leaf_ = note;
    }
  }
  if (!fd) {
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
      // The same tag pattern as pending_file, so a private file left by a killed writer is swept
      // by a later pending_file open of the same stem.
      temp_leaf_ = stem + "." + random_tag() + ".tmp";
      fd.reset(::openat(folder, temp_leaf_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
      if (!fd && errno != EEXIST) return folder_error(errno);
      if (fd && (::flock(fd.get(), LOCK_EX) != 0 || !still_named(folder, temp_leaf_.c_str(), fd.get()))) fd.reset();
    }
    if (!fd) return win::kFileExists;
    held_ = 0;
    resumable_ = false;
  }
  // Exact bits are also applied to a continued partial file; on failure discard() removes
  // whichever file was opened, and a partial file's note with it.
  if (mode.exact && ::fchmod(fd.get(), mode.bits & 07777) != 0) {
    const uint32_t rc = last_win_error();
    fd.reset();
    discard();
    return rc;
  }
  file_ = std::move(fd);
  leaf_ = leaf;
  return win::kSuccess;
}

uint32_t resumable_file::restart(std::string_view note) {
  if (!file_) return win::kInvalidHandle;
  // Emptied before the new note, so that the note never describes content of another entity.
  if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) return last_win_error();
  held_ = 0;
  note_.assign(note);
  // A private file gets no note on disk: keep() removes it whatever note_ says.
  if (!resumable_) return win::kSuccess;
  // An empty note removes the note file, so keep() will remove the partial file instead of leaving
  // content that nothing describes.
  if (note.empty()) {
    (void)::unlinkat(own_folder_.get(), note_leaf_.c_str(), 0);
    return win::kSuccess;
  }
  pending_file writer;
  // Written through pending_file, so a reader of the note sees either the old or the new text; the
  // note is created with exactly 0600.
  uint32_t rc = writer.open_in(own_folder_.get(), note_leaf_, unwritable_file::replace, new_file_mode{0600, true});
  if (rc == 0) rc = writer.write(note);
  if (rc == 0) rc = writer.commit();
  return rc;
}

uint32_t resumable_file::commit() {
  if (!file_) return win::kInvalidHandle;
  const int folder = own_folder_.get();
  uint32_t rc = ::fsync(file_.get()) == 0 ? win::kSuccess : last_win_error();
  struct stat old {};
  // The final name is examined now, not at open: a regular file's owner and bits carry over, a
  // link is replaced as a name, and anything else gives 5 and discards the content.
  if (rc == 0 && ::fstatat(folder, leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(old.st_mode)) {
      (void)!::fchown(file_.get(), old.st_uid, old.st_gid);
      if (::fchmod(file_.get(), old.st_mode & 07777) != 0) rc = last_win_error();
    } else if (!S_ISLNK(old.st_mode)) {
      rc = win::kAccessDenied;
    }
  }
  if (rc == 0 && ::renameat(folder, temp_leaf_.c_str(), folder, leaf_.c_str()) != 0) rc = last_win_error();
  if (rc != 0) {
    discard();
    return rc;
  }
  temp_leaf_.clear();
  // The partial name became the final name through the rename; only the note is left to remove.
  if (!note_leaf_.empty()) (void)::unlinkat(folder, note_leaf_.c_str(), 0);
  note_leaf_.clear();
  file_.reset();
  (void)sync_folder_at(folder);
  return win::kSuccess;
}

void resumable_file::discard() noexcept {
  file_.reset();
  if (!temp_leaf_.empty()) (void)::unlinkat(own_folder_.get(), temp_leaf_.c_str(), 0);
  if (!note_leaf_.empty()) (void)::unlinkat(own_folder_.get(), note_leaf_.c_str(), 0);
  temp_leaf_.clear();
  note_leaf_.clear();
  note_.clear();
  held_ = 0;
}

void resumable_file::keep() noexcept {
  struct stat st {};
  // An empty file, or one without a note, has nothing the next attempt could continue.
  if (!resumable_ || note_.empty() || !file_ || ::fstat(file_.get(), &st) != 0 || st.st_size == 0) {
    discard();
  } else {
    // Closing releases the lock, so the next open of this name can continue the file.
    file_.reset();
    temp_leaf_.clear();
    note_leaf_.clear();
  }
  note_.clear();
  held_ = 0;
  resumable_ = false;
}

std::string_view temporary_target(std::string_view name) noexcept {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kTag = 6;
  // At least 12 bytes: one byte of name, the dot, six tag bytes and ".tmp". For "a.ini.Xy12Ab.tmp"
  // the tag is "Xy12Ab", the byte before it is '.', and "a.ini" is returned.
  if (name.size() < kSuffix.size() + kTag + 2 || !name.ends_with(kSuffix)) return {};
  const std::string_view tag = name.substr(name.size() - kSuffix.size() - kTag, kTag);
  for (const char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  if (name[name.size() - kSuffix.size() - kTag - 1] != '.') return {};
  return name.substr(0, name.size() - kSuffix.size() - kTag - 1);
}

size_t remove_abandoned_temporaries(int folder, const std::function<bool(std::string_view name)>& candidate) {
  size_t removed = 0;
  for (const std::string& name : names_in(folder)) {
    if (!candidate(name)) continue;
    // A link fails to open because of O_NOFOLLOW, and O_NONBLOCK keeps a FIFO from stalling; both
    // are then skipped by the kind check.
    unique_fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    // A live writer holds its lock; without it, the file's writer has gone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(folder, name.c_str(), fd.get())) continue;
    // The lock stays held while the name is removed, because fd closes only afterwards; a folder
    // goes together with everything below it.
    if (S_ISDIR(st.st_mode) ? remove_tree_at(folder, name, 0) == 0 : ::unlinkat(folder, name.c_str(), 0) == 0)
      ++removed;
  }
  return removed;
}

uint32_t move_file_in(int from_folder, const std::string& from_leaf, int to_folder, const std::string& to_leaf) {
  if (!is_plain_name(from_leaf) || !is_plain_name(to_leaf)) return win::kInvalidName;
  struct stat st {};
  // Checked before the rename, so a folder at to_leaf is refused with 5 before anything moves.
  if (::fstatat(to_folder, to_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return win::kAccessDenied;
    // The replaced file's bits and owner carry over, as with pending_file.
    if (S_ISREG(st.st_mode)) {
      (void)!::fchownat(from_folder, from_leaf.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
      if (::fchmodat(from_folder, from_leaf.c_str(), st.st_mode & 07777, 0) != 0) return last_win_error();
    }
  }
  // rename never follows a link in either place: a link named to_leaf is replaced as a name.
  if (::renameat(from_folder, from_leaf.c_str(), to_folder, to_leaf.c_str()) != 0) return last_win_error();
  (void)sync_folder_at(to_folder);
  return win::kSuccess;
}

uint32_t place_folder_in(int from_folder, const std::string& from_leaf, int to_folder, const std::string& to_leaf) {
  if (!is_plain_name(from_leaf) || !is_plain_name(to_leaf)) return win::kInvalidName;
  struct stat st {};
  // A file or link at to_leaf gives 183 before anything moves; a folder there is left for the
  // rename to judge.
  if (::fstatat(to_folder, to_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) return win::kAlreadyExists;
  // rename replaces an empty folder and refuses a full one, so a folder filled meanwhile is kept.
  if (::renameat(from_folder, from_leaf.c_str(), to_folder, to_leaf.c_str()) != 0) {
    // Linux reports a non-empty target folder as ENOTEMPTY or EEXIST; both become 145.
    return errno == ENOTEMPTY || errno == EEXIST ? win::kDirNotEmpty : last_win_error();
  }
  (void)sync_folder_at(to_folder);
  return win::kSuccess;
}

uint32_t replace_file(const std::string& path, std::string_view content, unwritable_file if_unwritable,
                      new_file_mode mode) {
  pending_file file;
  // When open succeeded but write or commit failed, the pending_file destructor removes the
  // temporary file.
  uint32_t rc = file.open(path, if_unwritable, mode);
  if (rc == 0) rc = file.write(content);
  if (rc == 0) rc = file.commit();
  return rc;
}

uint32_t create_file_once(const std::string& path, std::string_view content, uint32_t mode) {
  pending_file file;
  // The name is taken only if free, so there is nothing to refuse.
  uint32_t rc = file.open(path, unwritable_file::replace, {.bits = mode, .exact = true});
  if (rc == 0) rc = file.write(content);
  if (rc == 0) rc = file.commit_new();
  // commit_new reports a taken name as 183; here it is reported as 80.
  return rc == win::kAlreadyExists ? win::kFileExists : rc;
}

uint32_t copy_file_new(const std::string& source, const std::string& target, uint32_t mode) {
  unique_fd in;
  file_facts facts;
  if (const uint32_t rc = open_for_reading(source, in, facts); rc != 0) return rc;
  if (facts.kind == file_kind::folder) return win::kAccessDenied;
  if (facts.kind != file_kind::regular) return win::kFileNotFound;
  // O_EXCL together with O_NOFOLLOW: an existing target, a link included, gives EEXIST and 80 and
  // is never written.
  unique_fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return errno == EEXIST ? win::kFileExists : path_error(errno, target);
  uint32_t rc = read_chunks(in.get(), [&](std::string_view piece) { return write_all(out.get(), piece); });
  struct stat st {};
  // The source is examined after the copy, so the copy carries the modification time that belongs
  // to the content it read.
  if (rc == 0 && ::fstat(in.get(), &st) != 0) rc = last_win_error();
  if (rc == 0) {
    // UTIME_OMIT leaves the copy's access time alone; only its modification time is set.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(out.get(), times) != 0) rc = last_win_error();
  }
  // release() before close, so unique_fd does not close the descriptor again and a failing close
  // can still be reported.
  if (rc == 0 && ::close(out.release()) != 0) rc = last_win_error();
  // Any failure removes the target by name, which this call created exclusively.
  if (rc != 0) (void)::unlink(target.c_str());
  return rc;
}

uint32_t publish_file(const std::string& temporary, const std::string& final_name) {
  // Through AT_FDCWD, so relative names are resolved against the working directory; both names
  // must be on one file system for the rename or link to work.
  if (const int err = publish_at(AT_FDCWD, temporary.c_str(), AT_FDCWD, final_name.c_str()); err != 0)
    return win_error_from_errno(err);
  // Unlike pending_file::commit, a failed flush of the folder is reported here.
  return sync_folder(parent_folder(final_name));
}

// ---------------------------------------------------------------------------------------------
// Folders

namespace {
// Another process may create the same level at the same moment: an existing folder is success.
uint32_t make_level(const std::string& level, uint32_t mode, uint32_t not_a_folder) {
  if (::mkdir(level.c_str(), mode) == 0) return win::kSuccess;
  const int err = errno;
  if (err != EEXIST) return path_error(err, level);
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(level.c_str(), &st) != 0) return path_error(errno, level);
  return S_ISDIR(st.st_mode) ? win::kSuccess : not_a_folder;
}
}  // namespace

uint32_t create_folders(const std::string& path, uint32_t mode, uint32_t parent_mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return win::kPathNotFound;
  struct stat st {};
  // Fast path: an existing folder, also when reached through a link, is success without creating
  // anything.
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? win::kSuccess : win::kAlreadyExists;
  // Each level is made and entered relative to the one above it, so the work grows with the depth
  // and not with its square (every full-path call walks all the levels above again), and a path
  // longer than the kernel takes in one call still works.
  unique_fd current(::open(p[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return last_win_error();
  std::string_view rest(p);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty names from doubled slashes and "." are skipped, so "a//./b" creates only a and b.
    if (name.empty() || name == ".") continue;
    // True when only slashes remain, so for "a/b" b gets `mode` and a gets parent_mode.
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    // Another process may create the same level at the same moment: an existing folder is success.
    if (::mkdirat(current.get(), name.c_str(), last ? mode : parent_mode) != 0 && errno != EEXIST)
      return errno == ENOENT ? win::kPathNotFound : last_win_error();
    // After an EEXIST, this openat tells a folder, or a link to one, from a file standing in the
    // way.
    unique_fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      // A file at some level gives ENOTDIR: 183 when it is the folder asked for, 3 when it stands
      // above it.
      if (err == ENOTDIR) return last ? win::kAlreadyExists : win::kPathNotFound;
      return err == ENOENT ? win::kPathNotFound : win_error_from_errno(err);
    }
    current = std::move(next);
  }
  return win::kSuccess;
}

uint32_t create_folder(const std::string& path, uint32_t mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return win::kPathNotFound;
  // A single mkdir: a missing folder above gives ENOENT, which path_error turns into 3.
  return make_level(p, mode, win::kAlreadyExists);
}

uint32_t open_folders_in(int folder, std::string_view relative, uint32_t mode, unique_fd& out) {
  // A duplicate, so the caller's descriptor is never closed or replaced; an empty `relative`
  // returns just that duplicate.
  unique_fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current) return last_win_error();
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (!is_plain_name(name)) return win::kInvalidName;
    // EEXIST is left to the openat below, which O_NOFOLLOW and O_DIRECTORY make fail on a link or
    // a file, so the walk never leaves `folder`.
    if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) return last_win_error();
    unique_fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return last_win_error();
    current = std::move(next);
  }
  out = std::move(current);
  return win::kSuccess;
}

uint32_t open_folder(const std::string& path, unique_fd& out) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return folder_error(errno);
  out = std::move(fd);
  return win::kSuccess;
}

uint32_t create_staging_folder(int folder, std::string_view stem, std::string& name, unique_fd& out) {
  // Cut like pending_file's stem and then checked as a plain name, so a stem containing "/" gives
  // 123.
  const std::string base(stem.substr(0, kMaxTempStem));
  if (!is_plain_name(base)) return win::kInvalidName;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = base + "." + random_tag() + ".tmp";
    if (::mkdirat(folder, candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return folder_error(errno);
    }
    unique_fd fd(::openat(folder, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_win_error();
    // Locked as pending_file locks its temporary file, and for the same reason.
    if (::flock(fd.get(), LOCK_EX) != 0 || !still_named(folder, candidate.c_str(), fd.get())) continue;
    name = std::move(candidate);
    out = std::move(fd);
    return win::kSuccess;
  }
  return win::kFileExists;
}

uint32_t remove_tree_in(int folder, const std::string& leaf) {
  if (!is_plain_name(leaf)) return win::kInvalidName;
  return remove_tree_at(folder, leaf, 0);
}

uint32_t check_folder_writable(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno == ENOTDIR ? win::kDirectory : last_win_error();
  // AT_EACCESS checks with the effective ids; both W_OK and X_OK are needed to create a name in a
  // folder.
  if (::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return last_win_error();
  return win::kSuccess;
}

}  // namespace qmo::sys
