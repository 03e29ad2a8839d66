/*
 * Implements the file layer on Linux system calls, converting UTF-16 paths to UTF-8 and errno
 * values to Windows codes. Handles are plain descriptors, so read, write, seek, size, info,
 * duplicate and close work on them directly through fd_of. The sharing lock taken at open belongs
 * to the open file description. Recursive removal walks the tree with descriptor-relative calls
 * through the mutually recursive remove_tree and empty_folder. Drive and remote-name queries
 * reread the mount table on every call, and the string conversions share to_utf16 for capacity
 * handling.
 */
#include "qmoCmnOS.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "mount_table.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace win = qmo::sys::win;
using qmo::sys::path_error;
using qmo::sys::unique_fd;
using qmo::sys::win_error_from_errno;

namespace {

constexpr std::u16string_view kRawPrefix = u"*RAW:";

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;

// 0, 87 for a null or empty path, or 123 for a path that is not valid UTF-16: a lone surrogate would
// otherwise become U+FFFD and name a different file.
uint32_t to_path(const char16_t* path, std::string& out) {
  // A path validated here may still carry the raw prefix; dep_fsOpenFileX checks for that
  // afterwards.
  if (!path || !*path) return win::kInvalidParameter;
  const std::u16string_view text(path);
  if (!qmo::sys::is_well_formed_utf16(text)) return win::kInvalidName;
  out = qmo::sys::utf16_to_utf8(text);
  return win::kSuccess;
}

int fd_of(QFS_HANDLE handle) {
  // Values outside 0..INT32_MAX map to -1, which every caller reports as 6.
  return handle < 0 || handle > INT32_MAX ? -1 : static_cast<int>(handle);
}

uint64_t filetime(const struct statx_timestamp& t) {
  // Unix time 0 gives 11644473600 seconds, which is 116444736000000000 in 100-ns units. A time
  // before 1601 gives 0.
  int64_t seconds = t.tv_sec + kEpochDelta;
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * 10000000u + t.tv_nsec / 100u;
}

uint32_t attributes_of(mode_t mode, std::string_view name) {
  uint32_t attributes = 0;
  if (S_ISDIR(mode)) attributes |= QFS_FILE_ATTRIBUTE_DIRECTORY;
  if (!(mode & S_IWUSR)) attributes |= QFS_FILE_ATTRIBUTE_READONLY;
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Only the base name after the last slash counts: ".profile" is hidden, while "." and ".." are
  // not.
  if (base.size() > 1 && base[0] == '.' && base != "..") attributes |= QFS_FILE_ATTRIBUTE_HIDDEN;
  return attributes ? attributes : QFS_FILE_ATTRIBUTE_NORMAL;
}

// A raw device is opened without O_CREAT, truncation or a lock, and it skips the regular-file
// check of the normal path.
uint32_t open_raw(const std::string& device, bool want_read, bool want_write, QFS_HANDLE* handle) {
  int mode = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  int fd = open(device.c_str(), mode | O_CLOEXEC);
  if (fd < 0) return path_error(errno, device);
  *handle = fd;
  return win::kSuccess;
}

uint32_t remove_tree(int parent_fd, const char* name, dev_t device, uint32_t flags);

// Empties the open folder dir_fd. Entries are examined without following links, and a folder on
// another device is not entered, so the walk never leaves the tree it was given.
uint32_t empty_folder(int dir_fd, dev_t device, uint32_t flags) {
  // fdopendir takes over the descriptor it is given and closedir closes it. The listing therefore
  // gets a duplicate, and dir_fd stays open for the *at calls and for its owner.
  unique_fd list_fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!list_fd) return win_error_from_errno(errno);
  DIR* dir = fdopendir(list_fd.get());
  if (!dir) return win_error_from_errno(errno);
  // The listing owns the descriptor from here on.
  (void)list_fd.release();
  uint32_t first_error = win::kSuccess;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (!entry) {
      // readdir returns null both at the end of the listing and on error. errno, cleared before
      // each call, tells the two apart.
      if (errno != 0 && first_error == win::kSuccess) first_error = win_error_from_errno(errno);
      break;
    }
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    uint32_t rc = remove_tree(dir_fd, entry->d_name, device, flags);
    if (rc != win::kSuccess) {
      if (first_error == win::kSuccess) first_error = rc;
      // Without CONTINUE_ON_ERROR the first failure ends the listing. With it, later entries are
      // still tried, but only the first code is kept.
      if (!(flags & QFS_RMR_CONTINUE_ON_ERROR)) break;
    }
  }
  closedir(dir);
  return first_error;
}

uint32_t remove_tree(int parent_fd, const char* name, dev_t device, uint32_t flags) {
  struct stat st;
  if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? win::kSuccess : win_error_from_errno(errno);  // gone meanwhile
  }
  // Everything that is not a folder, symbolic links included, is unlinked as an entry, so no link
  // is ever followed.
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return win_error_from_errno(errno);
    return win::kSuccess;
  }
  // A folder on another device is neither opened nor emptied. It goes straight to the rmdir below,
  // and that call's failure code is returned.
  if (st.st_dev == device) {
    // With FORCE, the owner's read, write and search bits are added so the folder can be listed
    // and its entries removed. A failing chmod is ignored and surfaces as a later error.
    if ((flags & QFS_RMR_FORCE) && (st.st_mode & S_IRWXU) != S_IRWXU)
      fchmodat(parent_fd, name, (st.st_mode | S_IRWXU) & 07777, 0);
    // O_NOFOLLOW: a folder swapped for a link after the check above is not entered.
    unique_fd fd(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return win::kSuccess;
      // ELOOP or ENOTDIR means the entry stopped being a folder between fstatat and openat, so
      // examining it again takes the non-folder branch.
      if (errno == ELOOP || errno == ENOTDIR) return remove_tree(parent_fd, name, device, flags);
      return win_error_from_errno(errno);
    }
    // A failure inside leaves this folder in place, and its rmdir is not attempted.
    if (uint32_t rc = empty_folder(fd.get(), device, flags); rc != win::kSuccess) return rc;
  }
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return win_error_from_errno(errno);
  return win::kSuccess;
}

uint32_t to_utf16(std::string_view text, char16_t* out, uint32_t capacity) {
  std::u16string wide = qmo::sys::utf8_to_utf16(text);
  // capacity counts the terminator: "abc" needs 4 units, so a capacity of 3 gives 122 and empties
  // out.
  if (wide.size() >= capacity) {
    if (capacity) out[0] = 0;
    return win::kInsufficientBuffer;
  }
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return win::kSuccess;
}

}  // namespace

extern "C" {

uint32_t dep_fsOpenFileX(const char16_t* path, uint32_t access, uint32_t share_mode, uint32_t disposition,
                         uint32_t flags, QFS_HANDLE* handle) {
  // The handle is invalidated before any check, so every failure path leaves QFS_INVALID_HANDLE.
  if (handle) *handle = QFS_INVALID_HANDLE;
  std::string name;
  if (!handle) return win::kInvalidParameter;
  if (uint32_t rc = to_path(path, name)) return rc;
  if (disposition < QFS_CREATE_NEW || disposition > QFS_TRUNCATE_EXISTING) return win::kInvalidParameter;
  bool want_write = access & (QFS_GENERIC_WRITE | QFS_GENERIC_ALL | QFS_FILE_WRITE_DATA | QFS_FILE_APPEND_DATA);
  // want_read is also true when no write bit is set, so an access of 0, or one with only unknown
  // bits, opens read-only.
  bool want_read = (access & (QFS_GENERIC_READ | QFS_GENERIC_ALL | QFS_FILE_READ_DATA)) || !want_write;
  if ((disposition == QFS_TRUNCATE_EXISTING || disposition == QFS_CREATE_ALWAYS) && !want_write)
    return win::kInvalidParameter;

  // The raw prefix is tested on the original UTF-16 text after the whole path has been validated.
  // Disposition and flags play no part in a raw open.
  if (std::u16string_view(path).starts_with(kRawPrefix)) {
    std::string device = qmo::sys::utf16_to_utf8(std::u16string_view(path).substr(kRawPrefix.size()));
    if (device.empty()) return win::kInvalidParameter;
    return open_raw(device, want_read, want_write, handle);
  }

  int mode = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  mode |= O_CLOEXEC;
  if (flags & QFS_FILE_FLAG_WRITE_THROUGH) mode |= O_DSYNC;
  // O_TRUNC is never used, because truncation waits until the sharing lock is held.
  switch (disposition) {
    case QFS_CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case QFS_CREATE_ALWAYS: case QFS_OPEN_ALWAYS: mode |= O_CREAT; break;
    default: break;
  }
  // Non-blocking, so that a FIFO in a file's place cannot stall the opener; regular files do not
  // block anyway, and the flag is taken off again below.
  unique_fd fd(open(name.c_str(), mode | O_NONBLOCK | O_NOCTTY, 0666));
  // EEXIST maps to 80 only for CREATE_NEW. Any other error is mapped by path_error with the path.
  if (!fd) {
    int err = errno;
    if (err == EEXIST && disposition == QFS_CREATE_NEW) return win::kFileExists;
    return path_error(err, name);
  }
  struct stat st;
  // A failed fstat is also reported as 5. The descriptor is released to the caller only at the
  // end, so every earlier return leaves it with unique_fd.
  if (fstat(fd.get(), &st) != 0 || (S_ISDIR(st.st_mode) && !(flags & QFS_FILE_FLAG_BACKUP_SEMANTICS)))
    return win::kAccessDenied;
  // A path names a file here, as on Windows, where devices and pipes have names of their own
  // ("*RAW:" above): a FIFO, socket or device is no file of that name, and neither is a generated
  // file of /proc or /sys for reading, whose size (0 or 4096) would be taken for its content's.
  if (!S_ISDIR(st.st_mode)) {
    qmo::sys::file_facts facts;
    if (const uint32_t rc = qmo::sys::facts_of_open(fd.get(), facts); rc != 0) return rc;
    // A non-regular file, or a generated /proc or /sys file opened only for reading, gives 2 as if
    // it were missing. A generated file opened for writing is accepted.
    if (facts.kind != qmo::sys::file_kind::regular || (facts.generated && !want_write)) return win::kFileNotFound;
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return win_error_from_errno(errno);
  }
  // Sharing: the lock is taken before anything of the file changes, so a refused open leaves the
  // other holder's content untouched.
  int lock = 0;
  bool share_write = share_mode & QFS_FILE_SHARE_WRITE;
  // For example, read-only access with share mode FILE_SHARE_READ takes LOCK_SH. Other readers and
  // write-sharing writers also hold LOCK_SH, but an exclusive writer cannot get its lock.
  if (want_write)
    lock = share_write ? LOCK_SH : LOCK_EX;
  else if (!share_write)
    lock = LOCK_SH;
  // Folders are never locked. LOCK_NB makes contention fail at once with 32, and EINTR is retried.
  if (lock && !S_ISDIR(st.st_mode)) {
    int rc;
    do rc = flock(fd.get(), lock | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? win::kSharingViolation : win_error_from_errno(errno);
  }
  // CREATE_ALWAYS truncates only a regular file, so an opened folder is left alone. An already
  // empty file skips the ftruncate call.
  bool truncate = disposition == QFS_TRUNCATE_EXISTING || (disposition == QFS_CREATE_ALWAYS && S_ISREG(st.st_mode));
  if (truncate && st.st_size != 0 && ftruncate(fd.get(), 0) != 0) return win_error_from_errno(errno);
  *handle = fd.release();
  return win::kSuccess;
}

uint32_t dep_fsReadFile(QFS_HANDLE handle, void* buffer, uint32_t size, uint32_t* read_count) {
  // The count is zeroed first and then set to what read_up_to transferred, even when it returns an
  // error.
  if (read_count) *read_count = 0;
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  if (!buffer && size) return win::kInvalidParameter;
  size_t done = 0;
  const uint32_t rc = qmo::sys::read_up_to(fd, buffer, size, done);
  if (read_count) *read_count = static_cast<uint32_t>(done);
  return rc;
}

uint32_t dep_fsWriteFile(QFS_HANDLE handle, const void* buffer, uint32_t size, uint32_t* written) {
  if (written) *written = 0;
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  if (!buffer && size) return win::kInvalidParameter;
  size_t done = 0;
  // done is passed back even on failure, which is how *written can fall short of size.
  const uint32_t rc = qmo::sys::write_all(fd, std::string_view(static_cast<const char*>(buffer), size), &done);
  if (written) *written = static_cast<uint32_t>(done);
  return rc;
}

uint32_t dep_fsSetFilePointer(QFS_HANDLE handle, int64_t distance, uint32_t origin, uint64_t* position) {
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  int whence;
  switch (origin) {
    case QFS_FILE_BEGIN: whence = SEEK_SET; break;
    case QFS_FILE_CURRENT: whence = SEEK_CUR; break;
    case QFS_FILE_END: whence = SEEK_END; break;
    default: return win::kInvalidParameter;
  }
  off_t result = lseek(fd, distance, whence);
  if (result < 0) {
    // lseek reports a target before the start as EINVAL; Windows names it.
    if (errno == EINVAL) return win::kNegativeSeek;
    return win_error_from_errno(errno);
  }
  if (position) *position = static_cast<uint64_t>(result);
  return win::kSuccess;
}

uint32_t dep_fsSetEndOfFile(QFS_HANDLE handle) {
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  // The file is cut or extended to the current position. Extending past the end adds zero bytes,
  // as ftruncate does.
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0 || ftruncate(fd, here) != 0) return win_error_from_errno(errno);
  return win::kSuccess;
}

uint32_t dep_fsFlushFile(QFS_HANDLE handle) {
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  // fsync, not fdatasync, so the metadata is flushed as well.
  return fsync(fd) == 0 ? win::kSuccess : win_error_from_errno(errno);
}

uint32_t dep_fsGetFileSizeHandle(QFS_HANDLE handle, uint64_t* size) {
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  if (!size) return win::kInvalidParameter;
  struct stat st;
  if (fstat(fd, &st) != 0) return win_error_from_errno(errno);
  // st_size is 0 for a block device, so its size is asked of the kernel with BLKGETSIZE64.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return win_error_from_errno(errno);
    *size = bytes;
  } else {
    *size = static_cast<uint64_t>(st.st_size);
  }
  return win::kSuccess;
}

uint32_t dep_fsGetFileInfoHandle(QFS_HANDLE handle, QFS_FILE_INFO* info) {
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  if (!info) return win::kInvalidParameter;
  struct statx sx;
  // statx runs on the descriptor itself through an empty path with AT_EMPTY_PATH. The birth time
  // is used only when the returned mask shows the file system supplied it.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return win_error_from_errno(errno);
  // The handle has no name of its own; the name it was opened by (if still linked) decides "hidden".
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink does not terminate the text, so the view is built from n. A failed or empty read
  // leaves no name, and then only the mode decides the attributes.
  ssize_t n = readlink(link, target, sizeof target - 1);
  std::string_view name = n > 0 ? std::string_view(target, static_cast<size_t>(n)) : std::string_view();
  *info = QFS_FILE_INFO{};
  info->creation_time = filetime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
  info->last_access_time = filetime(sx.stx_atime);
  info->last_write_time = filetime(sx.stx_mtime);
  info->change_time = filetime(sx.stx_ctime);
  info->size = sx.stx_size;
  info->attributes = attributes_of(sx.stx_mode, name);
  return win::kSuccess;
}

uint32_t dep_fsDuplicateFile(QFS_HANDLE handle, QFS_HANDLE* duplicate) {
  if (duplicate) *duplicate = QFS_INVALID_HANDLE;
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  if (!duplicate) return win::kInvalidParameter;
  // The duplicate shares the file position and the flock lock of the open file description, and it
  // is close-on-exec like the original.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return win_error_from_errno(errno);
  *duplicate = copy;
  return win::kSuccess;
}

uint32_t dep_fsCloseFile(QFS_HANDLE handle) {
  int fd = fd_of(handle);
  if (fd < 0) return win::kInvalidHandle;
  // unique_fd takes the descriptor only to close it, and the code its close returns is the result.
  return unique_fd(fd).close();
}

uint32_t dep_fsDeleteFile(const char16_t* path) {
  std::string name;
  if (uint32_t rc = to_path(path, name)) return rc;
  if (unlink(name.c_str()) == 0) return win::kSuccess;
  int err = errno;
  // On Linux, unlink reports EISDIR for a folder, which is mapped to 5.
  if (err == EISDIR) return win::kAccessDenied;
  return path_error(err, name);
}

uint32_t dep_fsCreateFolderX(const char16_t* path) {
  std::string name;
  if (uint32_t rc = to_path(path, name)) return rc;
  return qmo::sys::create_folders(name);
}

uint32_t dep_fsGetFileAttributesX(const char16_t* path, uint32_t* attributes) {
  if (attributes) *attributes = QFS_INVALID_FILE_ATTRIBUTES;
  std::string name;
  if (!attributes) return win::kInvalidParameter;
  if (uint32_t rc = to_path(path, name)) return rc;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return path_error(errno, name);
  *attributes = attributes_of(st.st_mode, name);
  return win::kSuccess;
}

uint32_t dep_fsRemoveFolder(const char16_t* path) {
  std::string name;
  if (uint32_t rc = to_path(path, name)) return rc;
  if (rmdir(name.c_str()) == 0) return win::kSuccess;
  int err = errno;
  struct stat st;
  // ENOTDIR also arises when a parent is not a folder. lstat on the path itself tells whether the
  // last component is the non-folder, and only then is 267 returned.
  if (err == ENOTDIR && lstat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return win::kDirectory;
  // EEXIST is one of the errors rmdir may report for a folder that is not empty.
  if (err == EEXIST) return win::kDirNotEmpty;
  return path_error(err, name);
}

uint32_t dep_fsRemoveFolderRecursive(const char16_t* path, uint32_t flags) {
  std::string name;
  if (uint32_t rc = to_path(path, name)) return rc;
  struct stat st;
  // lstat is used, so a root that is a link is seen as a link: it is removed with REMOVE_ROOT and
  // otherwise gives 267.
  if (lstat(name.c_str(), &st) != 0) return path_error(errno, name);
  if (S_ISLNK(st.st_mode)) {
    if (!(flags & QFS_RMR_REMOVE_ROOT)) return win::kDirectory;
    return unlink(name.c_str()) == 0 ? win::kSuccess : win_error_from_errno(errno);
  }
  if (!S_ISDIR(st.st_mode)) return win::kDirectory;
  if ((flags & QFS_RMR_FORCE) && (st.st_mode & S_IRWXU) != S_IRWXU)
    chmod(name.c_str(), (st.st_mode | S_IRWXU) & 07777);
  // O_NOFOLLOW keeps a root that was swapped for a link after the lstat from being listed.
  // st.st_dev from the lstat sets the device boundary for the whole walk.
  unique_fd fd(open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return path_error(errno, name);
  uint32_t rc = empty_folder(fd.get(), st.st_dev, flags);
  // The listing descriptor is closed before the root's own rmdir.
  fd.reset();
  // The root is removed only when emptying fully succeeded and REMOVE_ROOT is set. With
  // CONTINUE_ON_ERROR, any partial failure still skips it.
  if (rc != win::kSuccess || !(flags & QFS_RMR_REMOVE_ROOT)) return rc;
  if (rmdir(name.c_str()) != 0) return win_error_from_errno(errno);
  return win::kSuccess;
}

uint32_t dep_fsExtractDriveRoot(const char16_t* path, char16_t* root, uint32_t root_capacity,
                                uint32_t* designator_offset, uint32_t* root_length, uint32_t* drive_type,
                                uint32_t* flags) {
  // Only absolute paths are accepted. A root buffer must come with a non-zero capacity, while a
  // null root is allowed.
  if (!path || path[0] != u'/' || (root && !root_capacity)) return win::kInvalidParameter;
  std::string name = qmo::sys::utf16_to_utf8(path);
  auto mounts = qmo::cmnos::read_system_mounts();
  const auto* mount = qmo::cmnos::find_mount(mounts, name);
  // When no mount matches, the root is "/" with no type or options, so the type is FIXED and the
  // flags are 0.
  std::string mount_point = mount ? mount->mount_point : std::string("/");
  if (root) {
    uint32_t rc = to_utf16(mount_point, root, root_capacity);
    if (rc != win::kSuccess) return rc;
  }
  if (designator_offset) *designator_offset = 0;
  // The root is a prefix of the path's own text, so its length in UTF-16 units is that of the
  // converted mount point.
  if (root_length) *root_length = static_cast<uint32_t>(qmo::sys::utf8_to_utf16(mount_point).size());
  if (drive_type)
    *drive_type = mount && qmo::cmnos::is_network_fs(mount->fs_type) ? QFS_DRIVE_REMOTE : QFS_DRIVE_FIXED;
  if (flags)
    *flags = mount && qmo::cmnos::has_option(mount->options, "x-pelbase.norewrite") ? QFS_DRIVE_NO_REWRITE : 0u;
  return win::kSuccess;
}

uint32_t dep_fsGetRemoteName(const char16_t* root, char16_t* name, uint32_t name_capacity) {
  if (!root || !*root || !name || !name_capacity) return win::kInvalidParameter;
  std::string mount_point = qmo::sys::utf16_to_utf8(root);
  auto mounts = qmo::cmnos::read_system_mounts();
  const qmo::cmnos::mount_entry* found = nullptr;
  // Every entry is checked and the last match is kept, so the mount on top wins, as in find_mount.
  for (const auto& m : mounts)
    if (m.mount_point == mount_point) found = &m;
  // The output is emptied before any lookup failure is returned.
  name[0] = 0;
  if (!found) return win::kFileNotFound;
  if (!qmo::cmnos::is_network_fs(found->fs_type)) return win::kNotSupported;
  return to_utf16(found->source, name, name_capacity);
}

uint32_t dep_strUnicodeToNormal(const char16_t* text, char* out, uint32_t capacity) {
  if (!text || !out || !capacity) return win::kInvalidParameter;
  std::string narrow = qmo::sys::utf16_to_utf8(text);
  // capacity counts bytes including the terminator: "é" takes 2 UTF-8 bytes and so needs a
  // capacity of 3.
  if (narrow.size() >= capacity) {
    out[0] = 0;
    return win::kInsufficientBuffer;
  }
  std::memcpy(out, narrow.c_str(), narrow.size() + 1);
  return win::kSuccess;
}

uint32_t dep_strNormalToUnicode(const char* text, char16_t* out, uint32_t capacity) {
  if (!text || !out || !capacity) return win::kInvalidParameter;
  return to_utf16(text, out, capacity);
}

const QMO_SECURITY_ATTRIBUTES* dep_secGetPublicSecurity(void) {
  // A function-local static constant, so every call returns the same address.
  static const QMO_SECURITY_ATTRIBUTES kPublic = {sizeof(QMO_SECURITY_ATTRIBUTES), 0666, 0};
  return &kPublic;
}

}  // extern "C"
