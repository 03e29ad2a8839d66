// The settings password store: the 16-byte hash of the administrator password and a 32-bit word of
// protection flags, kept in "qmoResp.dat" in the data folder (flags at offset 0, little-endian; hash
// at offset 4). A file shorter than 20 bytes holds no password; the flags are then the default 0x77C.
//
// One store per process, used through open/close pairs that nest: only the first open reads the
// file, only the last close forgets it. While this process has the store open for writing, another
// process's open fails with the sharing error 32 (the file's advisory lock, sys::lock_file, held
// from the open to the last close); a process that may not write the file opens it read-only and is never refused. Every write
// replaces the file atomically and has reached the disk when it returns (sys/files/file_io.h), so a
// reader never sees half a file. Memory takes a new value only after its write succeeded.
//
// Calls are serialised by a lock of the store; the intended use is still one thread. Passwords and
// hashes are never logged.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "sys/files/lock_file.h"

namespace qmo::settings {

inline constexpr uint32_t kDefaultPasswordFlags = 0x77C;
inline constexpr uint32_t kFlagValuesComplete = 0x1;
inline constexpr std::u16string_view kPasswordFileName = u"qmoResp.dat";
inline constexpr std::u16string_view kHashFollowsPrefix = u"MD5HASHFOLLOWS";
inline constexpr size_t kPasswordFileSize = 20;
// The longest file a write still rewrites (its bytes past the 20 are kept); beyond it writes give 223.
inline constexpr size_t kMaxPreservedFileSize = 64 * 1024;

using password_hash = std::array<uint8_t, 16>;

// Whether a password file of `size` bytes is one the store accepts: empty (no password yet), the 4
// flag bytes (password deleted), or the 20 bytes of flags and hash (bytes past them are kept).
// Anything between is damaged, and the store refuses it (1392) rather than read it as "no password".
[[nodiscard]] constexpr bool password_file_intact(uint64_t size) noexcept {
  return size == 0 || size == 4 || size >= kPasswordFileSize;
}

// The current form: the slow product digest (mdaGenerate) over the UTF-16LE bytes of the password
// and its two-byte terminator.
[[nodiscard]] password_hash current_password_hash(std::u16string_view password);
// The legacy form: MD5 over the first salt (17 UTF-16LE units), the password's UTF-16LE bytes and the
// second salt (15 units and a two-byte terminator).
[[nodiscard]] password_hash legacy_password_hash(std::u16string_view password);

// Decodes a hash text: exactly 32 hexadecimal digits in either case (up to a terminator), two per
// byte. 13 for a text of another length or a character that is not a hexadecimal digit (nothing is
// decoded then), else 0.
[[nodiscard]] uint32_t decode_hash_text(std::u16string_view text, password_hash& hash);
// 32 lower-case hexadecimal digits.
[[nodiscard]] std::u16string encode_hash_text(const password_hash& hash);

// "<data folder>/qmoResp.dat", or 206 when the path exceeds 259 characters. What the data folder's
// lookup throws passes through.
[[nodiscard]] expected<std::string> password_file_path();

class password_store {
 public:
  password_store() = default;
  ~password_store();
  password_store(const password_store&) = delete;
  password_store& operator=(const password_store&) = delete;

  // 0, or the system code when the file cannot be opened at all (32 when another process has it open
  // for writing; 1392 when it is damaged: neither empty, 4 nor at least 20 bytes long); a failed open
  // does not count.
  [[nodiscard]] uint32_t open();
  void close();
  [[nodiscard]] bool is_empty();
  [[nodiscard]] bool check(std::u16string_view password);
  // A password, or kHashFollowsPrefix followed by a hash text. 87 for a password holding a NUL or a
  // lone surrogate (check() never matches one), 13 for a hash text that decode_hash_text refuses.
  [[nodiscard]] uint32_t set(std::u16string_view text);
  [[nodiscard]] uint32_t set_hash_text(std::u16string_view hash_text);
  [[nodiscard]] std::u16string hash_text();
  [[nodiscard]] uint32_t flags();
  [[nodiscard]] uint32_t set_flags(uint32_t flags);
  [[nodiscard]] uint32_t delete_password();

  // For tests and tools: whether this process holds the store for writing.
  [[nodiscard]] bool writable();
  [[nodiscard]] uint32_t open_count();

 private:
  uint32_t write_hash(const password_hash& hash);
  // Rewrites the file with `bytes` placed at `offset` (zero-filled up to it), or with the content cut
  // or zero-extended to `offset` when `bytes` is null. The rest of the current content is kept.
  uint32_t rewrite(size_t offset, const std::string* bytes);

  std::mutex mutex_;
  uint32_t open_count_ = 0;
  bool open_ = false;
  bool writable_ = false;
  std::string path_;
  sys::lock_file lock_;
  uint32_t flags_ = 0;
  password_hash hash_{};
  bool empty_ = false;
};

// The process's store.
password_store& the_password_store();

}  // namespace qmo::settings
