// The config store: the Windows registry's model kept in SQLite databases under the machine root.
//
// Model. Hives hold keys; a key holds subkeys and named values (the name "" is the key's default
// value). Key and value names compare case-insensitively and keep the case they were created with.
// Values are typed like registry values and hold the bytes a registry value would hold: REG_SZ and
// REG_EXPAND_SZ are UTF-16LE with a terminator, REG_MULTI_SZ is a list of terminated UTF-16LE texts
// followed by one more terminator, REG_DWORD is 4 bytes and REG_QWORD 8 bytes, little-endian.
//
// Where the hives live:
//   HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS   <root>/var/lib/pelbase/registry.db
//   HKEY_CURRENT_USER                                   <local application data>/pelbase/registry.db
// (see machine_root.h for the folders). A database that does not exist yet is created on the first
// write; a read of a hive whose database is missing reports the key as missing (2). A database that is
// damaged is reported (1015) and never replaced.
//
// Views. The library is a 64-bit program, so the native view is the 64-bit view. The 32-bit view
// redirects keys below HKEY_LOCAL_MACHINE\SOFTWARE to HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node, the way
// 64-bit Windows keeps the registry of 32-bit programs apart (SOFTWARE itself included, so that
// enumerating it in the 32-bit view lists the 32-bit keys), and keys of HKEY_CLASSES_ROOT to
// HKEY_CLASSES_ROOT\WOW6432Node. A path that already names WOW6432Node there is not redirected again.
// Key names are at most 255 characters per level (87 otherwise).
//
// Concurrency. Any number of threads and processes may use the store at once. Every write is one
// SQLite transaction and is durable when the call returns; two processes that write at once lose no
// value (a writer waits for the other, up to a generous time-out, then reports 170 busy). Each thread
// keeps its own connection per database file; do not call fork() while a transaction is open (the
// child abandons the connections it inherits and opens its own).
//
// Reads. read_value answers a value it read before from a per-thread cache, as long as nothing was
// committed to the store since: every commit, by any process of the machine root, bumps a change
// counter in shared memory before the writing call returns, and any such bump empties every cache
// of that database. So a read that starts after a write returned sees it, in any process. Writes that
// bypass the library (SQL run on the database file directly, or a writer killed between its commit
// and the bump) are seen at the latest after the cache lifetime (see set_read_cache_lifetime). Inside
// a transaction, reads of that database always go to the database.
//
// Names compare case-insensitively for ASCII and for the Latin-1, Latin Extended-A, Greek and Cyrillic
// letters; other letters compare exactly. Files: the machine database is created with mode 0644 and
// its folder 0755; the user database 0600 in a folder of mode 0700. Next to a database SQLite keeps
// its write-ahead log ("registry.db-wal", "registry.db-shm").
//
// Every operation returns 0 or a Windows code: 2 key or value missing, 5 access denied (the database
// file cannot be opened for writing), 87 bad argument (an empty key path where one is required, a
// hive that does not exist), 1015 the database is damaged, 170 the database stayed locked too long.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::sys::reg {

enum class hive : uint32_t {
  classes_root = 0x80000000u,
  current_user = 0x80000001u,
  local_machine = 0x80000002u,
  users = 0x80000003u,
};

// The Windows access flags that choose a view.
enum class view : uint32_t {
  native = 0,
  wow64_64 = 0x0100,
  wow64_32 = 0x0200,
};

enum value_type : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

struct value {
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;

  static value sz(std::u16string_view text, uint32_t type = REG_SZ);
  static value dword(uint32_t number);
  static value qword(uint64_t number);
  static value binary(const void* data, size_t size);
  static value multi_sz(const std::vector<std::u16string>& texts);
  // Whether multi_sz(texts) reads back as the same list: an empty text ends the list, and a
  // U+0000 inside a text splits it, so a list holding either would lose or change texts silently.
  [[nodiscard]] static bool multi_sz_keeps(const std::vector<std::u16string>& texts) noexcept;

  // The text of a REG_SZ or REG_EXPAND_SZ value, without its terminator (a missing terminator is
  // tolerated); nullopt for other types.
  [[nodiscard]] std::optional<std::u16string> text() const;
  // The number of a REG_DWORD (4 bytes) or REG_QWORD (8 bytes) value; nullopt otherwise.
  [[nodiscard]] std::optional<uint32_t> dword_value() const;
  [[nodiscard]] std::optional<uint64_t> qword_value() const;
  [[nodiscard]] std::optional<std::vector<std::u16string>> texts() const;

  friend bool operator==(const value&, const value&) = default;
};

struct named_value {
  std::u16string name;
  value val;
};

// Hive names as the .reg form writes them ("HKEY_LOCAL_MACHINE"), and back. The short forms HKLM,
// HKCU, HKCR and HKU are accepted when parsing; case does not matter. hive_name gives "" for a number
// that names no hive.
[[nodiscard]] const char16_t* hive_name(hive h) noexcept;
[[nodiscard]] std::optional<hive> parse_hive(std::u16string_view name) noexcept;

// Key paths use "\" between levels; leading and trailing "\" and empty levels are ignored.
[[nodiscard]] uint32_t create_key(hive h, std::u16string_view key, view v = view::native);
[[nodiscard]] uint32_t key_exists(hive h, std::u16string_view key, view v = view::native);
[[nodiscard]] uint32_t read_value(hive h, std::u16string_view key, std::u16string_view name, value& out,
                                  view v = view::native);
// Creates the key and its missing parents, then sets the value.
[[nodiscard]] uint32_t write_value(hive h, std::u16string_view key, std::u16string_view name,
                                   const value& val, view v = view::native);
[[nodiscard]] uint32_t delete_value(hive h, std::u16string_view key, std::u16string_view name,
                                    view v = view::native);
// Deletes the key with all its subkeys and values. The hive's root itself cannot be deleted (87).
[[nodiscard]] uint32_t delete_tree(hive h, std::u16string_view key, view v = view::native);
// Copies the source key's values and subkeys, recursively, into the target key, creating it. Values
// already in the target are overwritten; others are kept. Copying a key into its own subtree is 87.
[[nodiscard]] uint32_t copy_tree(hive src_hive, std::u16string_view src_key, hive dst_hive,
                                 std::u16string_view dst_key, view v = view::native);
// Names of the direct subkeys, and the values of a key, in case-insensitive name order.
[[nodiscard]] uint32_t enum_subkeys(hive h, std::u16string_view key, std::vector<std::u16string>& names,
                                    view v = view::native);
[[nodiscard]] uint32_t enum_values(hive h, std::u16string_view key, std::vector<named_value>& values,
                                   view v = view::native);

// A transaction on one database. While it is open, every store call of this thread that reaches
// the same database runs inside it; other threads and processes wait for it. Leaving the scope
// without commit() rolls everything back. It begins with the write lock taken (and creates the
// database when missing). Transactions of one thread may nest: an inner one is a savepoint that its
// commit() keeps and its destruction undoes; only the outermost commit() makes the work durable.
// commit() a second time returns 87.
class transaction {
 public:
  explicit transaction(hive h);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  // 0 once the transaction began; the code of the failure otherwise (then nothing runs inside it).
  [[nodiscard]] uint32_t status() const noexcept { return status_; }
  [[nodiscard]] uint32_t commit();

 private:
  void* db_ = nullptr;
  uint32_t status_ = 0;
  bool done_ = false;
};

// The database file of a hive under the current machine root.
[[nodiscard]] std::string database_path(hive h);

// How long a call waits for a database that another thread or process holds locked before it
// reports 170 (default 30000 ms). Process-wide; tests shorten it.
void set_busy_timeout(uint32_t milliseconds);

// The longest time a cached read_value answer is used (default 1000 ms; 0 turns the cache off).
// Process-wide. Bounds how long a write that did not go through the library stays unseen.
void set_read_cache_lifetime(uint32_t milliseconds);

// Closes the cached connections of this thread and process (tests that change the machine root use
// it; ordinary callers never need it).
void close_all();

}  // namespace qmo::sys::reg
