// Small files that other processes read while one process writes them, and the advisory locks that
// keep writers apart.
//
// Windows keeps such files consistent with share modes and in-place writes. Here a file is never
// changed in place: a new version is written to a temporary file in the same folder, flushed, and
// renamed over the old one, and the folder is flushed too. A reader therefore sees the old or the new
// file, never a mix, and a completed call has reached the disk. Because a rename gives the file a new
// identity, writers exclude each other through a separate lock file beside it, never through a lock
// on the data file itself.
//
// Every function returns 0 or a Windows code (win_codes.h); none throws.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

// What read_file_head saw of a file.
struct file_head {
  uint64_t size = 0;       // the file's size when it was opened
  std::string bytes;       // at most the requested number of bytes from offset 0
  uint32_t owner = 0;      // owning user id
  uint32_t mode = 0;       // permission bits (07777)
  bool regular = false;    // a regular file (not a folder, device or pipe)
};

// Opens an existing file for reading (following symbolic links) and reads up to max_bytes from its
// start. 2 when it is missing, 3 when its folder is missing, 5 when it cannot be read.
[[nodiscard]] uint32_t read_file_head(const std::string& path, size_t max_bytes, file_head& out);

// Makes sure the file exists, creating it empty with `mode` (less the umask) when it is missing, and
// tells whether this process may write it. A file that exists but may not be written, or a missing
// file in a folder that may not be written, is not an error when the file can still be read or
// created for reading: `writable` is then false. Otherwise the code of the failure.
[[nodiscard]] uint32_t ensure_file(const std::string& path, uint32_t mode, bool& writable);

// The folder part of a path ("." when there is none, "/" for a file of the root).
[[nodiscard]] std::string parent_folder(const std::string& path);

// Writes all of `content` to the descriptor, going on after interrupted and partial writes. 0 or the
// system error.
[[nodiscard]] uint32_t write_all(int fd, std::string_view content);

// Flushes a folder, so that names created or renamed in it survive a crash. 0 or the code.
uint32_t sync_folder(const std::string& folder);

// Replaces the content of `path` atomically and durably: a temporary file in the same folder takes
// the content, the permission bits and (where this process may set it) the owner of the old file
// (`new_mode` when there is none), is flushed, renamed over `path`, and the folder is flushed. On
// failure `path` is unchanged and the temporary file is gone.
[[nodiscard]] uint32_t replace_file(const std::string& path, std::string_view content, uint32_t new_mode);

// Creates `path` with the content and mode only when it does not exist yet, atomically: the file
// appears complete or not at all, and of two processes racing exactly one succeeds. Returns 0 when
// this call created it, 80 when it existed already (its content untouched), else the failure.
[[nodiscard]] uint32_t create_file_once(const std::string& path, std::string_view content, uint32_t mode);

// Creates the folder and the missing folders above it with `mode` (less the umask). An existing
// folder is success and keeps its mode.
[[nodiscard]] uint32_t create_folders(const std::string& path, uint32_t mode);

// The owner and permission bits of a file or folder (symbolic links followed).
[[nodiscard]] uint32_t path_owner_and_mode(const std::string& path, uint32_t& owner, uint32_t& mode);

// The effective user id of this process.
[[nodiscard]] uint32_t effective_user_id() noexcept;

// An exclusive advisory lock on a lock file, held until the object is released or destroyed. The lock
// belongs to this object alone: a second lock on the same file fails even within one process.
class exclusive_file_lock {
 public:
  exclusive_file_lock() = default;
  ~exclusive_file_lock() { release(); }
  exclusive_file_lock(const exclusive_file_lock&) = delete;
  exclusive_file_lock& operator=(const exclusive_file_lock&) = delete;

  // Opens (creating it readable by everyone, mode 0644 less the umask) the lock file and takes the
  // lock without waiting. 32 when another holder has it, else the code of opening the file.
  [[nodiscard]] uint32_t try_acquire(const std::string& lock_path);
  void release() noexcept;
  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qmo::sys
