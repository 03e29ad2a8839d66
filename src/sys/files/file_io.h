// The file service of the Linux layer: bounded reads, durable atomic writes, publishing a finished
// file, creating folders and the small path questions that go with them. Every file of the library,
// the suite substitutes and the host is read and written through here.
//
// Windows keeps files that others read consistent with share modes and in-place writes. Here a file
// that others read is never changed in place: the new version goes to a temporary file in the same
// folder ("<name>.XXXXXX.tmp"), is flushed and renamed over the old name, and the folder is flushed
// too. A reader sees the old or the new file, never a mix; on failure the old file is untouched and
// the temporary file is gone.
//
// Every function returns 0 or a Windows code (win_codes.h) and none throws, except for allocation
// failure. Missing names give 2 when their folder exists and 3 when it does not, as on Windows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sys/files/unique_fd.h"

namespace qmo::sys {

// ---------------------------------------------------------------------------------------------
// Codes and paths

// The Windows code of errno `err` from a call on `path`: ENOENT becomes 2 when the folder of `path`
// exists and 3 when it does not; every other errno as win_error_from_errno.
[[nodiscard]] uint32_t path_error(int err, const std::string& path);

// The folder part of a path ("." when there is none, "/" for a name in the root).
[[nodiscard]] std::string parent_folder(const std::string& path);

// Whether the path names an existing folder, or an existing regular file (symbolic links followed).
[[nodiscard]] bool is_directory(const std::string& path) noexcept;
[[nodiscard]] bool is_regular_file(const std::string& path) noexcept;
// Whether `leaf` of the folder open as `folder` is a folder itself (a link to one is not).
[[nodiscard]] bool is_directory_in(int folder, const std::string& leaf) noexcept;

// True when anything (file, folder, link, even a dangling one) has that name, or when the name
// cannot be looked at (a caller choosing a fresh name must not take it).
[[nodiscard]] bool path_taken(const std::string& path) noexcept;

// The owner and permission bits (07777) of a file or folder (symbolic links followed).
[[nodiscard]] uint32_t path_owner_and_mode(const std::string& path, uint32_t& owner, uint32_t& mode);

// ---------------------------------------------------------------------------------------------
// Reading

enum class file_kind : uint8_t { regular, folder, other /* FIFO, socket, device */ };

struct file_facts {
  file_kind kind = file_kind::other;
  uint64_t size = 0;   // when it was opened
  uint32_t owner = 0;  // user id
  uint32_t mode = 0;   // permission bits (07777)
  // A regular file that the kernel makes up as it is read (/proc, /sys and their kin): its size says
  // nothing of its content (0 or 4096 whatever it holds), so it is no file to take as data whose
  // size is recorded first.
  bool generated = false;
};

// What the open descriptor is. 0 or the code.
[[nodiscard]] uint32_t facts_of_open(int fd, file_facts& facts);

// Whether outside input named as a file may be read as one: a regular file that is not generated.
[[nodiscard]] inline bool is_data_file(const file_facts& facts) noexcept {
  return facts.kind == file_kind::regular && !facts.generated;
}

// Opens a name for reading without blocking on a FIFO and without making a terminal the process's
// own, and tells what it is. `follow_links` false refuses a symbolic link in the last place (1921).
// The caller decides what kinds it accepts. 0 and the open descriptor, else the code.
[[nodiscard]] uint32_t open_for_reading(const std::string& path, unique_fd& fd, file_facts& facts,
                                        bool follow_links = true);

// Reads into `buffer` until it is full or the file ends, going on after interruptions and short
// reads; `got` tells how much arrived. From the descriptor's position, or from `offset` (>= 0)
// without moving the position. 0 or the code of the failure (`got` then holds what came before).
[[nodiscard]] uint32_t read_up_to(int fd, void* buffer, size_t size, size_t& got, int64_t offset = -1);

// Hands the rest of the file to `sink` in pieces of up to 64 KiB until the end or until `sink`
// returns a code other than 0, which is then returned. From `offset` (>= 0) without moving the
// position, else from the descriptor's position.
using chunk_sink = std::function<uint32_t(std::string_view piece)>;
[[nodiscard]] uint32_t read_chunks(int fd, const chunk_sink& sink, int64_t offset = -1);

// The rest of the file into `out`; 223 (and `out` empty) when it holds more than `max_size` bytes,
// however it grew while being read.
[[nodiscard]] uint32_t read_to_end(int fd, size_t max_size, std::string& out);

// One line of at most `max_size` bytes from a stream that may be a pipe or a terminal (standard
// input): the bytes up to the first line feed (not included; a carriage return before it is dropped
// too) or the end of the stream. Reads byte by byte, so nothing after the line is taken from the
// stream. 223 (and `line` empty) when no line end comes within `max_size` bytes; else 0 or the code
// of the failure.
[[nodiscard]] uint32_t read_line(int fd, size_t max_size, std::string& line);

// A whole regular file of at most `max_size` bytes into `out`. 0; 2 / 3 when missing; 5 for a
// folder; 2 for a FIFO, socket or device (no file of that name: nothing is read from it); 223 when
// larger than `max_size`; else the code of the failure. `out` is empty on failure.
[[nodiscard]] uint32_t read_whole_file(const std::string& path, std::string& out, size_t max_size);

// A whole regular file of at most `max_size` bytes at `relative` (names separated by "/", no "." or
// "..": 123) below the folder open as `folder`, never following a symbolic link at any level: a link
// anywhere on the way gives 1921, so nothing outside `folder` is read. 0; 2 when the file is missing,
// 3 when a folder on the way is; 5 for a folder; 2 for a FIFO, socket or device; 223 when larger than
// `max_size`; else the code of the failure. `out` is empty on failure.
[[nodiscard]] uint32_t read_whole_file_in(int folder, std::string_view relative, std::string& out, size_t max_size);

// What read_file_head saw of a file.
struct file_head {
  uint64_t size = 0;       // the file's size when it was opened
  std::string bytes;       // at most the requested number of bytes from offset 0
  uint32_t owner = 0;      // owning user id
  uint32_t mode = 0;       // permission bits (07777)
  bool regular = false;    // a regular file (not a folder, device or pipe); nothing is read otherwise
};

// Opens an existing name for reading (following symbolic links) and reads up to max_bytes from
// the start of a regular file. 2 when it is missing, 3 when its folder is missing, 5 when it
// cannot be read.
[[nodiscard]] uint32_t read_file_head(const std::string& path, size_t max_bytes, file_head& out);

// The current size of an open file (what it holds on disk now, not when it was opened). 0 or the
// code of the failure (`size` then 0).
[[nodiscard]] uint32_t file_size(int fd, uint64_t& size);

// ---------------------------------------------------------------------------------------------
// Writing

// Writes all of `content`, going on after interrupted and partial writes. `written`, when given,
// receives how much was written, also on failure. 0, 112 when the device takes no more, or the
// system error.
[[nodiscard]] uint32_t write_all(int fd, std::string_view content, size_t* written = nullptr);

// Appends `content` to the end of a log-like file in one write, creating the file with `mode` (less
// the umask) when it is missing. Concurrent appenders each add whole pieces (O_APPEND). A symbolic
// link in the last place and anything but a regular file are refused (1921, 5), so a planted name
// cannot redirect the lines. 0, or the code of the failure (3 when the folder is missing).
[[nodiscard]] uint32_t append_to_file(const std::string& path, std::string_view content, uint32_t mode = 0644);

// Removes one name that is not a folder (a symbolic link itself, never its target). 0; 2 / 3 when
// missing; 5 for a folder; else the code.
[[nodiscard]] uint32_t remove_file(const std::string& path);
// Removes an empty folder. 0; 145 when it is not empty; 267 when it is no folder; else the code.
[[nodiscard]] uint32_t remove_folder(const std::string& path);

// As write_all, at `offset` without moving the descriptor's position (for patching bytes written
// before).
[[nodiscard]] uint32_t write_all_at(int fd, std::string_view content, uint64_t offset);

// Asks the system to start writing `length` bytes of the file from `offset` to the disk now,
// without waiting for it, so that the flush before a commit finds little left to do. For writers of
// large files that are flushed at the end. Best effort: nothing is reported.
void start_writeback(int fd, uint64_t offset, uint64_t length) noexcept;

// Flushes a folder, so that names created or renamed in it survive a crash. 0 or the code.
uint32_t sync_folder(const std::string& folder);

// Makes sure the file exists, creating it empty with `mode` (less the umask) when it is missing,
// and tells whether this process may write it. A file that exists but may not be written, or a
// missing file in a folder that may not be written, is not an error when the file can still be
// read or created for reading: `writable` is then false. 5 for a folder; otherwise the code of the
// failure.
[[nodiscard]] uint32_t ensure_file(const std::string& path, uint32_t mode, bool& writable);

// What replacing does with an existing file that this process may not write while its folder may
// be written (a rename would succeed where an in-place write is refused).
enum class unwritable_file : uint8_t {
  refuse,   // 5: the file's own permission decides, as for an in-place write
  replace,  // the folder's permission decides, as for any rename
};

// The permission bits of a file that did not exist before.
struct new_file_mode {
  uint32_t bits = 0644;
  bool exact = false;  // the bits as given; false: less the umask, as open() does
};

// A new version of a file being written under a temporary name beside the final one, which takes
// the final name only through commit(). Until then nothing a reader sees has changed; destroying an
// uncommitted object removes the temporary file. One thread at a time.
//
// One rule for every writer: a replaced regular file keeps its permission bits and, where this
// process may set them, its owner and group; a new file gets `mode`; a symbolic link in the final
// place is replaced (never followed); a folder, FIFO, socket or device there is refused (5) before
// anything is written; `if_unwritable` decides about a file this process may not write.
//
// The temporary file "<name>.XXXXXX.tmp" (random, created exclusively, never through a link) is
// locked (flock) by its writer for as long as the object holds it. A writer killed before commit or
// abandon leaves it behind unlocked, and the next open of the same name removes such leftovers
// (remove_abandoned_temporaries), so they cannot pile up.
class pending_file {
 public:
  pending_file() = default;
  ~pending_file();
  pending_file(const pending_file&) = delete;
  pending_file& operator=(const pending_file&) = delete;

  // Starts the new version of `path`. 3 when its folder is missing; 5 for a name that may not be
  // replaced (see above); 123 for a path that ends in "/"; else the code of creating the temporary
  // file.
  [[nodiscard]] uint32_t open(const std::string& path, unwritable_file if_unwritable, new_file_mode mode = {});
  // The same for `leaf` (one name, no "/") in the folder open as `folder`, which the caller keeps
  // open until the object is done with. Nothing outside that folder is touched, whatever links lie
  // in the path that led to it.
  [[nodiscard]] uint32_t open_in(int folder, const std::string& leaf, unwritable_file if_unwritable,
                                 new_file_mode mode = {});

  // The temporary file, open for writing (-1 before open()).
  [[nodiscard]] int fd() const noexcept { return file_.get(); }
  [[nodiscard]] uint32_t write(std::string_view bytes) { return write_all(file_.get(), bytes); }

  // Flushes the content, renames it over the final name and flushes the folder (on a best-effort
  // basis: once renamed, the new file is in place). 0, or the code; the temporary file is gone
  // either way.
  [[nodiscard]] uint32_t commit();
  // As commit(), but the final name is taken only when nothing has it: 183 (and the temporary file
  // removed) when something does. Of two processes racing for one name exactly one succeeds. With
  // `keep_open`, the file is not closed but handed over there, open for reading and writing (for a
  // caller that maps it, or holds a lock on it from before it had its name).
  [[nodiscard]] uint32_t commit_new(unique_fd* keep_open = nullptr);
  // Removes the temporary file; the final name is untouched.
  void abandon() noexcept;

 private:
  uint32_t finish_content();

  unique_fd own_folder_;
  int folder_ = -1;
  unique_fd file_;
  std::string leaf_;
  std::string temp_leaf_;
};

// A new version of a file that may take several attempts to write (a download): like pending_file,
// but its temporary file has a name derived from the final one, "<name>.partial", and outlives an
// attempt that did not finish, so that the next attempt for the same name finds what it holds and
// continues it. Beside it a small note "<name>.partial.note" (written atomically) says what the
// content is a prefix of; it is the caller's text. One thread at a time.
//
// Only a partial file this process's user owns, a regular file with one link and a note, is continued;
// anything else of that name (a link, a folder, another user's file, a file with content but no note)
// is left alone, and the attempt then uses a private temporary file (as pending_file's) from nothing.
// While an object holds the partial file it keeps it locked (flock): a second writer of the same name
// meanwhile gets a private temporary file of its own likewise. The final name follows pending_file's rules (a
// replaced file's mode and owner carry over; a folder or device there is refused with 5).
class resumable_file {
 public:
  resumable_file() = default;
  ~resumable_file();
  resumable_file(const resumable_file&) = delete;
  resumable_file& operator=(const resumable_file&) = delete;

  // Opens (or creates) the partial file of `path`. 0, or the codes of pending_file::open. Then
  // held() tells how many bytes it holds and note() its note (both empty for a new one).
  [[nodiscard]] uint32_t open(const std::string& path, unwritable_file if_unwritable, new_file_mode mode = {});

  [[nodiscard]] int fd() const noexcept { return file_.get(); }
  [[nodiscard]] uint64_t held() const noexcept { return held_; }
  [[nodiscard]] const std::string& note() const noexcept { return note_; }
  // False when another writer held the partial file: this one is private and is never continued.
  [[nodiscard]] bool resumable() const noexcept { return resumable_; }

  // Empties the file and replaces the note: the content that follows belongs to `note`. 0 or the code.
  [[nodiscard]] uint32_t restart(std::string_view note);
  // Flushes the content and gives it the final name; the note goes. 0 or the code (the partial file
  // is removed either way).
  [[nodiscard]] uint32_t commit();
  // Removes the partial file and its note: what it holds must not be continued.
  void discard() noexcept;
  // Closes the partial file and leaves it (with its note) for the next attempt. A private temporary
  // file, an empty one or one without a note is removed instead. The destructor does the same.
  void keep() noexcept;

 private:
  unique_fd own_folder_;
  unique_fd file_;
  std::string leaf_;
  std::string temp_leaf_;
  std::string note_leaf_;
  std::string note_;
  uint64_t held_ = 0;
  bool resumable_ = false;
};

// Gives the finished file `from_leaf` of the folder open as `from_folder` the name `to_leaf` in the
// folder open as `to_folder` (the same file system), replacing a file or link of that name (never
// following it; a replaced regular file's permission bits and, where this process may set them, its
// owner carry over) and flushing the folder. 5 when a folder has the name; else 0 or the code.
[[nodiscard]] uint32_t move_file_in(int from_folder, const std::string& from_leaf, int to_folder,
                                    const std::string& to_leaf);

// The final name that a temporary file of pending_file stands for ("a.ini" for "a.ini.Xy12Ab.tmp"),
// or empty when `name` is not of that form.
[[nodiscard]] std::string_view temporary_target(std::string_view name) noexcept;

// Removes from the folder open as `folder` the files that `candidate` picks by name and whose writer
// is gone: regular files and folders that nobody holds a lock (flock) on, as pending_file does on its
// temporary file and create_staging_folder on its folder while they live (a folder goes with its
// content). Links and other kinds are left. Best effort: returns how many were removed.
size_t remove_abandoned_temporaries(int folder, const std::function<bool(std::string_view name)>& candidate);

// Replaces `path` with `content` atomically and durably (pending_file::open, write, commit).
[[nodiscard]] uint32_t replace_file(const std::string& path, std::string_view content, unwritable_file if_unwritable,
                                    new_file_mode mode = {});

// Creates `path` with `content` and exactly `mode` only when nothing has the name yet: the file
// appears complete or not at all, and of two processes racing exactly one succeeds. 0 when this
// call created it, 80 when it existed already (its content untouched), else the failure.
[[nodiscard]] uint32_t create_file_once(const std::string& path, std::string_view content, uint32_t mode);

// Copies the regular file `source` (symbolic links followed) to the new name `target`, which this
// call creates exclusively with `mode` (less the umask; never through a link): the copy carries the
// source's content and modification time, so that what is packed from it looks like the source.
// 0; 80 when `target` exists already (left as it is); 2 / 3 when the source is missing, 5 when it is a
// folder, 2 for a FIFO, socket or device; else the code of the failure (the partial copy is removed).
[[nodiscard]] uint32_t copy_file_new(const std::string& source, const std::string& target, uint32_t mode = 0600);

// Gives a finished file its final name in the same folder, refusing to replace anything there
// (183), then flushes the folder. The caller has flushed the file's content.
[[nodiscard]] uint32_t publish_file(const std::string& temporary, const std::string& final_name);

// ---------------------------------------------------------------------------------------------
// Folders

// Creates the folder and every missing one above it: the folder itself with `mode`, the ones above
// with `parent_mode` (both less the umask). An existing folder is success and keeps its mode;
// symbolic links to folders are followed. 183 when something other than a folder has the name, 3
// when something other than a folder stands in the way above it or the path is empty; else the
// code of the failure.
[[nodiscard]] uint32_t create_folders(const std::string& path, uint32_t mode, uint32_t parent_mode);
[[nodiscard]] inline uint32_t create_folders(const std::string& path, uint32_t mode = 0777) {
  return create_folders(path, mode, mode);
}

// Creates one folder in an existing one, with `mode` (less the umask). An existing folder is
// success. 183 when something other than a folder has the name, 3 when the folder above is
// missing; else the code of the failure.
[[nodiscard]] uint32_t create_folder(const std::string& path, uint32_t mode = 0777);

// Opens, creating the missing ones with `mode` (less the umask), the folders of `relative` (names
// separated by "/", no "." or "..": 123) below the folder open as `folder`, never following a
// symbolic link: a link or a file in the way is refused (3), so nothing below can land outside
// `folder`. 0 and the innermost folder (opened for use as a folder descriptor, not for listing).
[[nodiscard]] uint32_t open_folders_in(int folder, std::string_view relative, uint32_t mode, unique_fd& out);

// Opens a folder for use as a folder descriptor (open_in, open_folders_in, fsync). 0; 3 when it is
// missing or not a folder; else the code.
[[nodiscard]] uint32_t open_folder(const std::string& path, unique_fd& out);

// A new private folder (mode 0700) under a fresh name "<stem>.XXXXXX.tmp" in the folder open as
// `folder`, for content that takes its final place only once complete. 0, its name and the folder
// opened (for use as a folder descriptor, locked while `out` holds it, so that
// remove_abandoned_temporaries leaves it alone), else the code.
[[nodiscard]] uint32_t create_staging_folder(int folder, std::string_view stem, std::string& name, unique_fd& out);

// Gives the folder `from_leaf` of the folder open as `from_folder` the name `to_leaf` in the folder
// open as `to_folder` (the same file system), in one step: a folder of that name must be empty and is
// replaced, a non-empty one is refused (145) and so is anything else of that name (183). Then flushes
// the folder. 0 or the code.
[[nodiscard]] uint32_t place_folder_in(int from_folder, const std::string& from_leaf, int to_folder,
                                       const std::string& to_leaf);

// Removes `leaf` of the folder open as `folder` with everything below it, never following a
// symbolic link (a link is removed as a name). Missing is success. Folders nested deeper than
// kMaxRemovedDepth levels are refused (206) and left; else 0 or the code of the first failure (what
// could be removed is gone).
inline constexpr int kMaxRemovedDepth = 128;
[[nodiscard]] uint32_t remove_tree_in(int folder, const std::string& leaf);

// Checks that this process may create files in the folder. 0, or the Windows code (5 when writing
// is not allowed, 267 when it is not a folder).
[[nodiscard]] uint32_t check_folder_writable(const std::string& path);

}  // namespace qmo::sys
