// The INI facility: the one reader and writer of INI files in the library and its sibling modules.
//
// Semantics follow what callers of the Windows profile functions rely on:
// - section and key names compare case-insensitively (ASCII and Latin-1 letters fold; the stored
//   spelling of a name is kept on rewrite); names and values are trimmed of blanks;
// - a key may have an empty name ("=value"); lines starting with ';' or '#', blank lines and any
//   other line that is neither a section header nor a key line are kept verbatim on rewrite;
// - a value enclosed in a matching pair of quotes (' or ") reads without them;
// - files are UTF-8 (with or without a byte-order mark) or UTF-16LE with a byte-order mark; a
//   rewrite keeps the encoding, the byte-order mark and the line ends (CRLF or LF) of the file; a
//   new file is UTF-8 without a byte-order mark, with LF line ends;
// - a rewrite is atomic: the new content goes to a temporary file in the same folder, is flushed
//   and renamed over the old one, so a reader sees the old or the new file, never a part. The
//   read-modify-write cycle of the free functions below holds the file's advisory lock
//   (sys::lock_file, kept in the lock folder, not beside the file), so two writers (threads or
//   processes) never lose each other's keys.
//
// Malformed files: invalid UTF-8, a UTF-16 file of odd length or holding an unpaired surrogate, a NUL
// character, or a file over 16 MiB. Readers treat such a file as empty (defaults apply); writers
// refuse it with 13 (ERROR_INVALID_DATA) and leave it untouched.
//
// Result codes are Windows codes: 0 success, 2 file or value not found, 3 folder missing, 5 access
// denied, 13 malformed file, 87 invalid argument (a section name holding ']' or a line break, a key
// holding '=' or a line break, a value holding a line break), 223 file too large, others from the
// system through qmo::sys::win_error_from_errno. No function here throws except std::bad_alloc.
//
// Thread safety: every free function may be called from any thread. A `document` is a value with no
// locking of its own.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/files/lock_file.h"

namespace qmo::sys::ini {

// The value of `key` in `section`, or `default_value` when the file, section or key is missing or
// the file is malformed.
std::u16string read_string(const std::string& file, std::u16string_view section, std::u16string_view key,
                           std::u16string_view default_value);
// The value read as a signed decimal integer (leading blanks, optional sign, digits; "0x" prefix for
// hexadecimal), the default when the value is missing or does not start with a number. Values out
// of range wrap to 32 bits as the profile functions do.
int32_t read_int(const std::string& file, std::u16string_view section, std::u16string_view key, int32_t default_value);

// Sets the value, creating the file and the section as needed (the folder must exist: 3 otherwise).
[[nodiscard]] uint32_t write_string(const std::string& file, std::u16string_view section, std::u16string_view key,
                                    std::u16string_view value);
// Removes the key; 0 also when the file, section or key is missing (nothing is written then).
[[nodiscard]] uint32_t delete_key(const std::string& file, std::u16string_view section, std::u16string_view key);
// Removes the section with its keys and the lines below its header; 0 also when missing.
[[nodiscard]] uint32_t delete_section(const std::string& file, std::u16string_view section);

// The section names in file order (empty for a missing or malformed file).
std::vector<std::u16string> section_names(const std::string& file);
// The key names of a section in file order (empty for a missing section or file).
std::vector<std::u16string> key_names(const std::string& file, std::u16string_view section);

enum class encoding : uint8_t { utf8 = 0, utf8_bom = 1, utf16le_bom = 2 };

// An INI file in memory, kept line by line so that a rewrite changes only what was set or removed.
class document {
 public:
  document();
  ~document();
  document(const document&);
  document& operator=(const document&);
  document(document&&) noexcept;
  document& operator=(document&&) noexcept;

  // Reads and parses `path` into `out`. 0, 2 for a missing file (out is then an empty document),
  // 13 for a malformed file, 223 for a file over 16 MiB, or the system error.
  [[nodiscard]] static uint32_t load(const std::string& path, document& out);
  // Parses text already in memory (the bytes of a file). 0 or 13/223 as load.
  [[nodiscard]] static uint32_t parse(std::string_view bytes, document& out);

  // Writes the document atomically to `path` (temporary file, flush, rename, flush of the folder).
  // Takes no lock: use the free functions or `update` for a read-modify-write cycle. 223 (nothing
  // written) when the file would pass the 16 MiB that readers accept.
  [[nodiscard]] uint32_t save(const std::string& path) const;
  // The bytes that save writes.
  std::string serialize() const;

  // Runs `change(document&)` on the current content of `path` (an empty document when the file is
  // missing) under the file's advisory lock, and saves the result when `change` returns true.
  // Returns 0, or the load error (13 for a malformed file, which is left untouched) or save error.
  // `change` must not use this facility on the same file.
  template <class F>
  [[nodiscard]] static uint32_t update(const std::string& path, F&& change);

  // Lookup of the raw value (enclosing quotes kept); a null result when missing. Names compare
  // case-insensitively; on duplicates the first wins.
  const std::u16string* get(std::u16string_view section, std::u16string_view key) const;
  bool has_section(std::u16string_view section) const;
  // Sets a value (adds the section at the end and the key at the end of its section when missing).
  // Returns 87 for a name or value that cannot be written (see the file comment), 0 otherwise.
  [[nodiscard]] uint32_t set(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  // Removes a key; false when it was missing.
  bool remove(std::u16string_view section, std::u16string_view key);
  // Removes a section with everything below its header; false when it was missing.
  bool remove_section(std::u16string_view section);
  std::vector<std::u16string> sections() const;
  std::vector<std::u16string> keys(std::u16string_view section) const;
  // All key/value pairs of a section, in file order.
  std::vector<std::pair<std::u16string, std::u16string>> entries(std::u16string_view section) const;

  encoding file_encoding() const noexcept;
  void set_encoding(encoding e) noexcept;

  struct impl;

 private:
  impl* impl_;
};

// A value as read: without a matching pair of enclosing quotes.
std::u16string unquoted(const std::u16string& raw);
// The number at the start of a value (see read_int), or the default.
int32_t parse_int(std::u16string_view value, int32_t default_value) noexcept;

namespace detail {
// Bumps the cross-process change counter of `path` (sys::change_counter); every save does it, so a
// reader that caches a parsed file sees a rewrite by its next look at the counter.
void note_change(const std::string& path) noexcept;

// Holds the advisory lock of `file` (sys::lock_file) for the lifetime of the object, waiting for it
// as long as another writer has it.
class file_lock {
 public:
  explicit file_lock(const std::string& file);
  // 0 when the lock is held, else the system error (for example 3 when the folder is missing).
  uint32_t status() const noexcept { return status_; }

 private:
  sys::lock_file lock_;
  uint32_t status_ = 0;
};
}  // namespace detail

template <class F>
uint32_t document::update(const std::string& path, F&& change) {
  detail::file_lock lock(path);
  if (lock.status() != 0) return lock.status();
  document doc;
  uint32_t rc = load(path, doc);
  if (rc != 0 && rc != 2) return rc;
  if (!change(doc)) return 0;
  return doc.save(path);
}

}  // namespace qmo::sys::ini
