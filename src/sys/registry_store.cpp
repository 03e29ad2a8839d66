/*
 * Keeps the registry model in SQLite. Each key path is folded into a big-endian blob, so one
 * unique index on (hive, path) serves lookups, ordered enumeration and subtree ranges; values sit
 * in a second table keyed by key id and folded name. Each public call resolves the path (with the
 * view's redirection), takes this thread's connection to the hive's database file through acquire,
 * then runs cached prepared statements inside a write_scope, a read_scope or on their own.
 * write_scope and transaction share the connection's depth counter: at depth 0 they BEGIN and
 * COMMIT, and deeper levels use the savepoint "op". close_all and fork bump global counters that
 * cache() checks before handing out connections.
 */
#include "sys/registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "sys/case_fold.h"
#include "sys/durable_files.h"
#include "sys/errors.h"
#include "sys/machine_root.h"
#include "sys/registry_tree.h"
#include "sys/win_codes.h"

namespace qmo::sys::reg {

// ---------------------------------------------------------------------------------------------
// Values

value value::sz(std::u16string_view text, uint32_t type) {
  value v;
  v.type = type;
  v.data.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    v.data.push_back(static_cast<uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

value value::dword(uint32_t number) {
  value v;
  v.type = REG_DWORD;
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
  return v;
}

value value::qword(uint64_t number) {
  value v;
  v.type = REG_QWORD;
  for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
  return v;
}

value value::binary(const void* data, size_t size) {
  value v;
  v.type = REG_BINARY;
  // Zero size copies nothing, so a null data pointer is accepted then.
  if (size) v.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return v;
}

value value::multi_sz(const std::vector<std::u16string>& texts) {
  value v;
  v.type = REG_MULTI_SZ;
  for (const auto& t : texts) {
    value one = sz(t);
    v.data.insert(v.data.end(), one.data.begin(), one.data.end());
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

namespace {
// Code units of UTF-16LE data; an odd trailing byte is dropped, as a Windows reader would.
std::u16string units_of(const std::vector<uint8_t>& data) {
  std::u16string out;
  out.reserve(data.size() / 2);
  // Pairs of bytes only; a trailing odd byte is never read.
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return out;
}
}  // namespace

std::optional<std::u16string> value::text() const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::u16string s = units_of(data);
  if (auto nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
  return s;
}

std::optional<uint32_t> value::dword_value() const {
  if (type != REG_DWORD || data.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::optional<uint64_t> value::qword_value() const {
  if (type != REG_QWORD || data.size() != 8) return std::nullopt;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | data[static_cast<size_t>(i)];
  return n;
}

std::optional<std::vector<std::u16string>> value::texts() const {
  if (type != REG_MULTI_SZ) return std::nullopt;
  std::u16string s = units_of(data);
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(u'\0', start);
    // For example, units x 0 0 give the single text "x".
    if (end == start) break;  // the list's final terminator
    if (end == std::u16string::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hive names

namespace {
// One row per hive: its number with its .reg name and short name. valid_hive, hive_name and
// parse_hive all search this table.
struct hive_names {
  hive h;
  const char16_t* full;
  const char16_t* short_name;
};
constexpr hive_names kHives[] = {
    {hive::classes_root, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {hive::current_user, u"HKEY_CURRENT_USER", u"HKCU"},
    {hive::local_machine, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {hive::users, u"HKEY_USERS", u"HKU"},
};

// A number not in the table, such as 0x80000004, is not a hive, and callers report 87 for it.
bool valid_hive(hive h) {
  for (const auto& n : kHives)
    if (n.h == h) return true;
  return false;
}
}  // namespace

const char16_t* hive_name(hive h) noexcept {
  for (const auto& n : kHives)
    if (n.h == h) return n.full;
  return u"";
}

std::optional<hive> parse_hive(std::u16string_view name) noexcept {
  for (const auto& n : kHives)
    if (equals_ascii_nocase(name, n.full) || equals_ascii_nocase(name, n.short_name)) return n.h;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Names and key paths

namespace {
using blob = std::string;

constexpr char16_t kSep = u'\\';

// Folded names are stored big-endian, so that SQLite's byte order on blobs is the code-unit order
// of the folded names; enumeration sorts and subtree ranges come straight from the index.
void append_folded(blob& out, std::u16string_view name) {
  for (char16_t c : name) {
    char16_t f = registry_fold(c);
    out.push_back(static_cast<char>(f >> 8));
    out.push_back(static_cast<char>(f & 0xFF));
  }
}

blob folded(std::u16string_view name) {
  blob b;
  b.reserve(name.size() * 2);
  append_folded(b, name);
  return b;
}

// Original spellings are stored as UTF-16LE blobs rather than text, so that any code unit sequence
// (a lone surrogate included) comes back unchanged.
blob le_bytes(std::u16string_view s) {
  // "A" becomes 41 00, with no terminator, since the blob's length carries the size.
  blob b(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = static_cast<char>(s[i] & 0xFF);
    b[2 * i + 1] = static_cast<char>(s[i] >> 8);
  }
  return b;
}

// An odd byte count drops the last byte; a null pointer or a count of 0 or less gives "".
std::u16string from_le(const void* p, int n) {
  std::u16string s;
  if (!p || n <= 0) return s;
  const auto* b = static_cast<const uint8_t*>(p);
  s.resize(static_cast<size_t>(n) / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

// A key path resolved against a hive and a view. Stored paths start with a separator ("\a\b"; the
// root is ""), so the subtree of any key, the root included, is the key itself plus the range
// [path + "\", path + "]").
struct key_path {
  hive h{};
  // These are views into the caller's key text or into kWowNode, so they are valid only while that
  // text lives.
  std::vector<std::u16string_view> names;  // after the view's redirection
  // Holds 00 5C followed by the folded name, once per level; it is empty for the hive's root.
  blob fold;
};

constexpr std::u16string_view kWowNode = u"WOW6432Node";

// For example, HKLM "Software\\Foo" in the 32-bit view gives the names Software, WOW6432Node, Foo
// and the fold 00 5C fold(Software) 00 5C fold(WOW6432Node) 00 5C fold(Foo). native and wow64_64
// resolve the same way.
uint32_t resolve(hive h, std::u16string_view key, view v, key_path& out, bool need_names = true) {
  if (!valid_hive(h)) return win::kInvalidParameter;
  if (v != view::native && v != view::wow64_64 && v != view::wow64_32) return win::kInvalidParameter;
  out.h = h;
  out.names.clear();
  size_t i = 0;
  // The <= bound lets the last level end at the string's end. Because of j > i, "\\a\\\\b\\"
  // yields only a and b, and "" yields no names, which is the root.
  while (i <= key.size()) {
    size_t j = key.find(kSep, i);
    if (j == std::u16string_view::npos) j = key.size();
    if (j > i) {
      // A single level longer than the limit fails with 87, and no partial path is kept.
      if (j - i > detail::kMaxKeyNameLength) return win::kInvalidParameter;
      out.names.push_back(key.substr(i, j - i));
    }
    i = j + 1;
  }
  // HKLM gains WOW6432Node after a leading SOFTWARE unless the next level already is WOW6432Node.
  // HKCR gains it in front, even for its root.
  if (v == view::wow64_32) {
    auto& n = out.names;
    if (h == hive::local_machine && !n.empty() && equals_registry_nocase(n[0], u"SOFTWARE") &&
        (n.size() < 2 || !equals_registry_nocase(n[1], kWowNode)))
      n.insert(n.begin() + 1, kWowNode);
    else if (h == hive::classes_root && (n.empty() || !equals_registry_nocase(n[0], kWowNode)))
      n.insert(n.begin(), kWowNode);
  }
  out.fold.clear();
  for (auto name : out.names) {
    out.fold.push_back(0);
    out.fold.push_back('\\');
    append_folded(out.fold, name);
  }
  (void)need_names;
  return win::kSuccess;
}

// The upper end of a subtree range: the key's path followed by "]" (the code unit after "\").
blob subtree_end(const blob& fold) {
  blob b = fold;
  b.push_back(0);
  b.push_back(']');
  return b;
}
blob subtree_begin(const blob& fold) {
  blob b = fold;
  b.push_back(0);
  b.push_back('\\');
  return b;
}

// ---------------------------------------------------------------------------------------------
// Connections

constexpr int32_t kApplicationId = 0x51524547;  // identifies our databases among SQLite files
// Written to user_version when a file is first set up.
constexpr int kSchemaVersion = 1;

// busy_handler loads it on every retry, so a change also affects waits already under way.
std::atomic<uint32_t> g_busy_timeout_ms{30000};
// Bumped by close_all. Each thread compares it with its own copy the next time it calls cache().
std::atomic<uint64_t> g_generation{0};
// Bumped in the child after fork(), so that each thread's cache can tell its connections were
// inherited.
std::atomic<uint64_t> g_fork_epoch{0};

// Indexes both kSql and connection::stmts, so the order must match kSql, and kStmtCount must stay
// last.
enum stmt_id : size_t {
  kBegin,
  kBeginRead,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo,
  kFindKey,
  kInsertKey,
  kReadValue,
  kUpsertValue,
  kDeleteValue,
  kEnumValues,
  kEnumSubkeys,
  kDeleteTreeValues,
  kDeleteTreeKeys,
  kSubtreeKeys,
  kSubtreeValues,
  kStmtCount
};

// ?1 is the hive, ?2 a folded path, and ?3 and ?4 the subtree bounds. BEGIN IMMEDIATE takes the
// write lock at once, so a writer waits at its start rather than failing later on an upgrade. The
// upsert sets only the type and data, so a value keeps its first spelling. The enumerations use
// LEFT JOIN so that an existing key with nothing under it still yields one row, holding NULLs.
constexpr const char* kSql[kStmtCount] = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT op",
    "RELEASE op",
    "ROLLBACK TO op",
    "SELECT id FROM keys WHERE hive=?1 AND path=?2",
    "INSERT INTO keys(hive,path,parent,name) VALUES(?1,?2,?3,?4)",
    "SELECT v.type,v.data FROM keys k JOIN vals v ON v.key=k.id WHERE k.hive=?1 AND k.path=?2 AND v.fold=?3",
    "INSERT INTO vals(key,fold,name,type,data) VALUES(?1,?2,?3,?4,?5) "
    "ON CONFLICT(key,fold) DO UPDATE SET type=excluded.type,data=excluded.data",
    "DELETE FROM vals WHERE key=(SELECT id FROM keys WHERE hive=?1 AND path=?2) AND fold=?3",
    "SELECT v.name,v.type,v.data FROM keys k LEFT JOIN vals v ON v.key=k.id "
    "WHERE k.hive=?1 AND k.path=?2 ORDER BY v.fold",
    "SELECT c.name FROM keys k LEFT JOIN keys c ON c.parent=k.id WHERE k.hive=?1 AND k.path=?2 ORDER BY c.path",
    "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE hive=?1 AND path=?2 UNION ALL "
    "SELECT id FROM keys WHERE hive=?1 AND path>=?3 AND path<?4)",
    "DELETE FROM keys WHERE hive=?1 AND (path=?2 OR (path>=?3 AND path<?4))",
    // The top key's path is a prefix of every other path in its subtree, so it comes first.
    "SELECT id,parent,name FROM keys WHERE hive=?1 AND (path=?2 OR (path>=?3 AND path<?4)) ORDER BY path",
    "SELECT v.key,v.name,v.type,v.data FROM keys k JOIN vals v ON v.key=k.id "
    "WHERE k.hive=?1 AND (k.path=?2 OR (k.path>=?3 AND k.path<?4)) ORDER BY v.key,v.fold",
};

// UNIQUE(hive,path) is the index that lookups and range scans use. keys_by_parent serves subkey
// enumeration. vals has (key,fold) as its primary key, which orders a key's values by folded name
// and is the conflict target of the upsert.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, hive INTEGER NOT NULL, path BLOB NOT NULL,"
    " parent INTEGER NOT NULL, name BLOB NOT NULL, UNIQUE(hive,path));"
    "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key,fold)) WITHOUT ROWID;";

// One per database file per thread, held in thread_cache.
struct connection {
  sqlite3* db = nullptr;
  std::string path;
  // Counts open transaction objects and write scopes on this connection; 0 means no transaction of
  // this thread is open.
  int depth = 0;       // open thread transactions and write scopes
  bool stale = false;  // close_all() came while a transaction was open
  // Prepared on first use by stmt_use and finalized by the destructor.
  sqlite3_stmt* stmts[kStmtCount] = {};
  // When the current wait for a lock began; set on the busy handler's first call.
  std::chrono::steady_clock::time_point busy_start{};
  std::minstd_rand jitter{std::random_device{}()};

  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  // The statements are finalized before the close; a null entry is allowed there.
  ~connection() {
    for (auto* s : stmts) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
};

// Each path is reported once per process; the set is never freed.
void report_damage(const std::string& path) {
  static std::mutex m;
  static auto* reported = new std::set<std::string>;
  std::lock_guard lock(m);
  if (reported->insert(path).second)
    emit_diagnostic(7, "registry", ("The config store database is damaged and left untouched: " + path).c_str());
}

// Extended result codes are turned on for every connection, so the low byte is masked off:
// SQLITE_BUSY_SNAPSHOT (517) maps like SQLITE_BUSY (5) to 170.
uint32_t map_sqlite(int rc, const std::string& path) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return win::kSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return win::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      report_damage(path);
      return win::kRegistryCorrupt;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return win::kAccessDenied;
    case SQLITE_FULL:
      return win::kDiskFull;
    case SQLITE_NOMEM:
      return win::kNotEnoughMemory;
    case SQLITE_TOOBIG:
      return win::kInvalidParameter;
    default:
      return win::kRegistryIoFailed;
  }
}

// SQLite's own busy handler backs off to 100 ms sleeps, which lets a busy writer starve the other
// one; short randomised sleeps keep two writing processes taking turns.
int busy_handler(void* arg, int count) {
  // Returning 0 ends the wait, and the statement then fails with SQLITE_BUSY, which map_sqlite
  // turns into 170.
  auto* c = static_cast<connection*>(arg);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_start = now;
  if (now - c->busy_start >= std::chrono::milliseconds(g_busy_timeout_ms.load(std::memory_order_relaxed)))
    return 0;
  // Sleeps 50 to 449 microseconds per retry.
  std::this_thread::sleep_for(std::chrono::microseconds(50 + c->jitter() % 400));
  return 1;
}

// This thread's connections, with the global generation and fork epoch they were last checked
// against.
struct thread_cache {
  std::vector<std::unique_ptr<connection>> conns;
  uint64_t generation = 0;
  uint64_t fork_epoch = 0;
  ~thread_cache() {
    // Connections inherited through fork() belong to the parent; closing them here could disturb
    // the parent's locks and files, so they are abandoned.
    if (fork_epoch != g_fork_epoch.load())
      for (auto& c : conns) (void)c.release();
  }
};

thread_local thread_cache t_cache;

// Registered through pthread_atfork in cache(), and runs only in the child.
void after_fork_in_child() { g_fork_epoch.fetch_add(1); }

// The static initialiser registers the fork hook exactly once per process.
thread_cache& cache() {
  static const bool registered = (pthread_atfork(nullptr, nullptr, after_fork_in_child), true);
  (void)registered;
  thread_cache& tc = t_cache;
  uint64_t fe = g_fork_epoch.load(std::memory_order_relaxed);
  // After a fork the inherited connections are released without being closed, and each thread
  // starts with an empty list.
  if (tc.fork_epoch != fe) {
    for (auto& c : tc.conns) (void)c.release();
    tc.conns.clear();
    tc.fork_epoch = fe;
  }
  uint64_t g = g_generation.load(std::memory_order_acquire);
  // After close_all, idle connections are destroyed. Those inside a transaction are marked stale
  // and stay until their depth returns to 0.
  if (tc.generation != g) {
    std::erase_if(tc.conns, [](const std::unique_ptr<connection>& c) {
      if (c->depth > 0) c->stale = true;
      return c->depth == 0;
    });
    tc.generation = g;
  }
  return tc;
}

// Removes c only once it is stale and its last scope has ended. c must not be used after this
// returns.
void drop_if_stale(connection* c) {
  if (!c->stale || c->depth > 0) return;
  std::erase_if(t_cache.conns, [c](const std::unique_ptr<connection>& p) { return p.get() == c; });
}

// Resets a cached statement when the operation leaves, whatever way it leaves.
class stmt_use {
 public:
  // Prepares on first use. On failure rc is set and get() stays null, so callers must check rc
  // before binding or stepping.
  stmt_use(connection* c, stmt_id id, uint32_t& rc) : c_(c) {
    if (!c->stmts[id]) {
      int r = sqlite3_prepare_v3(c->db, kSql[id], -1, SQLITE_PREPARE_PERSISTENT, &c->stmts[id], nullptr);
      if (r != SQLITE_OK) {
        rc = map_sqlite(r, c->path);
        c->stmts[id] = nullptr;
        return;
      }
    }
    s_ = c->stmts[id];
    rc = win::kSuccess;
  }
  // Reset ends the statement's read so it holds no read transaction. Clearing the bindings drops
  // SQLITE_STATIC pointers to caller blobs that are about to go away.
  ~stmt_use() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  stmt_use(const stmt_use&) = delete;
  stmt_use& operator=(const stmt_use&) = delete;

  sqlite3_stmt* get() const { return s_; }
  void bind(int i, int64_t n) { sqlite3_bind_int64(s_, i, n); }
  void bind(int i, const blob& b) {
    // A null pointer would bind NULL; the root's empty path must stay an empty blob.
    static const char kEmpty = 0;
    // SQLITE_STATIC means the blob must outlive the step; callers keep it in a local until the
    // stmt_use ends.
    sqlite3_bind_blob(s_, i, b.empty() ? &kEmpty : b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  }
  void bind(int i, const std::vector<uint8_t>& b) {
    static const uint8_t kEmpty = 0;
    sqlite3_bind_blob(s_, i, b.empty() ? &kEmpty : b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  }
  // SQLITE_ROW, SQLITE_DONE or a mapped failure (as a negative number).
  int step() { return sqlite3_step(s_); }
  uint32_t error(int rc) const { return map_sqlite(rc, c_->path); }

 private:
  connection* c_;
  sqlite3_stmt* s_ = nullptr;
};

// For statements without parameters; a row counts as success.
uint32_t run(connection* c, stmt_id id) {
  uint32_t rc;
  stmt_use s(c, id, rc);
  if (rc) return rc;
  int r = s.step();
  return (r == SQLITE_DONE || r == SQLITE_ROW) ? win::kSuccess : s.error(r);
}

// Runs one or more ';'-separated statements without preparing them.
uint32_t exec_script(connection* c, const char* sql) {
  return map_sqlite(sqlite3_exec(c->db, sql, nullptr, nullptr, nullptr), c->path);
}

// Every hive but current_user resolves to the common application data folder, so HKLM, HKCR and
// HKU share one file.
uint32_t hive_database_uncached(hive h, std::string& path, mode_t& mode) {
  std::string folder;
  if (h == hive::current_user) {
    if (uint32_t rc = platform_known_folder(kCsidlLocalAppData, folder)) return rc;
    mode = 0600;
  } else {
    if (uint32_t rc = platform_known_folder(kCsidlCommonAppData, folder)) return rc;
    mode = 0644;
  }
  path = folder + "/pelbase/registry.db";
  return win::kSuccess;
}

// The folders follow the environment, which callers may change at any time; comparing the few
// variables they depend on is much cheaper than rebuilding the paths on every read.
const std::string* hive_database_ref(hive h, uint32_t& rc) {
  struct env_snapshot {
    bool valid = false;
    std::string vars[3];
    bool set[3] = {};
    std::string paths[2];
    uint32_t rcs[2] = {};
  };
  // Per thread: the three variables as last seen and both paths derived from them.
  thread_local env_snapshot snap;
  static constexpr const char* kVars[3] = {"PELBASE_ROOT", "HOME", "XDG_DATA_HOME"};
  bool same = snap.valid;
  const char* now[3];
  for (int i = 0; i < 3; ++i) {
    now[i] = getenv(kVars[i]);
    // A change of value, or of whether a variable is set, makes the snapshot stale.
    if (same && (snap.set[i] != (now[i] != nullptr) || (now[i] && snap.vars[i] != now[i]))) same = false;
  }
  if (!same) {
    for (int i = 0; i < 3; ++i) {
      snap.set[i] = now[i] != nullptr;
      snap.vars[i] = now[i] ? now[i] : "";
    }
    mode_t mode;
    snap.rcs[0] = hive_database_uncached(hive::local_machine, snap.paths[0], mode);
    snap.rcs[1] = hive_database_uncached(hive::current_user, snap.paths[1], mode);
    snap.valid = true;
  }
  int i = h == hive::current_user ? 1 : 0;
  rc = snap.rcs[i];
  // The pointer refers to this thread's snapshot, whose text may change on its next call, so
  // callers copy it when they keep it.
  return rc ? nullptr : &snap.paths[i];
}

uint32_t hive_database(hive h, std::string& path, mode_t& mode) {
  uint32_t rc = 0;
  const std::string* p = hive_database_ref(h, rc);
  if (!p) return rc;
  path = *p;
  mode = h == hive::current_user ? 0600 : 0644;
  return win::kSuccess;
}

// For "/a/b/c" this makes /a and /a/b with mode 0755 and /a/b/c with last_mode; the umask still
// applies. An existing folder is fine, but a final path that is not a folder is 5.
uint32_t make_folders(const std::string& folder, mode_t last_mode) {
  std::string partial;
  size_t pos = 0;
  while (pos <= folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    partial = folder.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    bool last = next == folder.size();
    if (mkdir(partial.c_str(), last ? last_mode : 0755) != 0 && errno != EEXIST) return last_win_error();
  }
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0) return last_win_error();
  if (!S_ISDIR(st.st_mode)) return win::kAccessDenied;
  return win::kSuccess;
}

// A user database gets a 0700 folder and any other a 0755 one.
uint32_t create_database_file(const std::string& path, mode_t mode) {
  std::string folder = path.substr(0, path.rfind('/'));
  if (uint32_t rc = make_folders(folder, mode == 0600 ? 0700 : 0755)) return rc;
  // O_EXCL makes exactly one of several racing creators make the file; the others see EEXIST and
  // go on with it. O_NOFOLLOW refuses a symbolic link at that name.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno == EEXIST ? win::kSuccess : last_win_error();
  // The umask must not widen or narrow the mode; SQLite gives its side files the same mode.
  (void)fchmod(fd, mode);
  close(fd);
  // The new name must survive a crash as much as the first commit does.
  (void)sync_folder(folder);
  return win::kSuccess;
}

// Reads the application id and whether the file holds any table; SQLITE_NOTADB shows here first.
uint32_t inspect(connection* c, int32_t& app_id, bool& empty) {
  sqlite3_stmt* s = nullptr;
  int r = sqlite3_prepare_v2(c->db, "PRAGMA application_id", -1, &s, nullptr);
  if (r == SQLITE_OK) {
    r = sqlite3_step(s);
    if (r == SQLITE_ROW) app_id = sqlite3_column_int(s, 0), r = SQLITE_OK;
  }
  sqlite3_finalize(s);
  if (r != SQLITE_OK) return map_sqlite(r, c->path);
  s = nullptr;
  r = sqlite3_prepare_v2(c->db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
  if (r == SQLITE_OK) {
    r = sqlite3_step(s);
    if (r == SQLITE_ROW) empty = sqlite3_column_int(s, 0) == 0, r = SQLITE_OK;
  }
  sqlite3_finalize(s);
  return map_sqlite(r, c->path);
}

// Read opens of a missing file, or of one without tables, report 2 without creating anything.
// Write opens create the file and set up schema, application id, version and WAL mode.
uint32_t open_connection(const std::string& path, mode_t mode, bool for_write, std::unique_ptr<connection>& out) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_win_error();
    if (!for_write) return win::kFileNotFound;
    if (uint32_t rc = create_database_file(path, mode)) return rc;
  } else if (!S_ISREG(st.st_mode)) {
    return win::kAccessDenied;
  }
  // SQLite reports every open failure as "cannot open"; asking the system first keeps its reason.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_win_error();
  close(fd);

  auto c = std::make_unique<connection>();
  c->path = path;
  // NOMUTEX is enough because a connection is used only by the thread whose cache holds it.
  int r = sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (r != SQLITE_OK) return map_sqlite(r, path);
  // map_sqlite masks these codes back to their primary codes.
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_handler(c->db, busy_handler, c.get());
  // Each commit is flushed before it returns.
  if (uint32_t rc = exec_script(c.get(), "PRAGMA synchronous=FULL")) return rc;
  if (sqlite3_db_readonly(c->db, "main") == 0) {
    // The log and its index stay when the last writer closes. A reader that may not write them (a
    // user reading the machine's settings) can then still read the database; it could not make them.
    // The size limit makes the last writer's close empty the log instead of leaving it at its largest.
    int persist = 1;
    (void)sqlite3_file_control(c->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    (void)exec_script(c.get(), "PRAGMA journal_size_limit=1048576");
  }

  int32_t app_id = 0;
  bool empty = true;
  if (uint32_t rc = inspect(c.get(), app_id, empty)) return rc;
  // A file with tables but another application id is refused and left unchanged.
  if (!empty && app_id != kApplicationId) {
    // Some other SQLite file: never write our tables into it.
    report_damage(path);
    return win::kRegistryCorrupt;
  }
  if (empty) {
    if (!for_write) return win::kFileNotFound;
    // The set-up runs under the write lock, so two processes creating the file at once do it one
    // after the other.
    if (uint32_t rc = run(c.get(), kBegin)) return rc;
    // Another process may have set the file up while this one waited for the lock.
    uint32_t rc = inspect(c.get(), app_id, empty);
    if (!rc && empty) {
      rc = exec_script(c.get(), kSchema);
      if (!rc)
        rc = exec_script(c.get(), ("PRAGMA application_id=" + std::to_string(kApplicationId) +
                                   ";PRAGMA user_version=" + std::to_string(kSchemaVersion))
                                      .c_str());
    } else if (!rc && app_id != kApplicationId) {
      report_damage(path);
      rc = win::kRegistryCorrupt;
    }
    if (rc) {
      (void)run(c.get(), kRollback);
      return rc;
    }
    if (uint32_t crc = run(c.get(), kCommit)) {
      (void)run(c.get(), kRollback);
      return crc;
    }
    // WAL: a commit is one append and one fsync of the log (synchronous=FULL), and readers never
    // wait for the writer. The mode is kept in the file, so only its creator sets it.
    (void)exec_script(c.get(), "PRAGMA journal_mode=WAL");
  }
  out = std::move(c);
  return win::kSuccess;
}

// Connections are matched by file path, so hives sharing a file share one connection per thread. A
// connection opened for reading is later reused for writes as it is.
uint32_t acquire(hive h, bool for_write, connection*& out) {
  if (!valid_hive(h)) return win::kInvalidParameter;
  uint32_t rc = 0;
  const std::string* cached = hive_database_ref(h, rc);
  if (!cached) return rc;
  thread_cache& tc = cache();
  for (auto& c : tc.conns)
    if (c->path == *cached) {
      out = c.get();
      return win::kSuccess;
    }
  std::string path = *cached;
  // Only used when the file must be created.
  mode_t mode = h == hive::current_user ? 0600 : 0644;
  std::unique_ptr<connection> c;
  if (uint32_t rc = open_connection(path, mode, for_write, c)) return rc;
  out = c.get();
  tc.conns.push_back(std::move(c));
  return win::kSuccess;
}

// One atomic unit of work: a transaction of its own, or a savepoint inside the thread's open
// transaction (so a failed call leaves nothing half done in it either).
class write_scope {
 public:
  // A failed BEGIN or SAVEPOINT leaves depth unchanged, and the destructor then does nothing.
  explicit write_scope(connection* c) : c_(c) {
    nested_ = c->depth > 0;
    rc_ = run(c, nested_ ? kSavepoint : kBegin);
    if (!rc_) ++c->depth;
  }
  ~write_scope() {
    if (!rc_ && !done_) finish(false);
  }
  write_scope(const write_scope&) = delete;
  write_scope& operator=(const write_scope&) = delete;

  uint32_t status() const { return rc_; }
  // Commits when result is 0, else rolls back; returns the final result.
  uint32_t complete(uint32_t result) {
    if (rc_) return rc_;
    return finish(result == 0) ? result : result ? result : commit_rc_;
  }

 private:
  // On a nested failure, ROLLBACK TO undoes the savepoint's work and RELEASE then removes the
  // savepoint itself.
  bool finish(bool commit) {
    done_ = true;
    bool ok = false;
    if (commit) {
      commit_rc_ = run(c_, nested_ ? kRelease : kCommit);
      ok = commit_rc_ == 0;
    }
    if (!ok) {
      if (nested_) {
        (void)run(c_, kRollbackTo);
        (void)run(c_, kRelease);
      } else {
        (void)run(c_, kRollback);
      }
    }
    // drop_if_stale may destroy the connection, so nothing touches c_ after it.
    --c_->depth;
    drop_if_stale(c_);
    return ok;
  }

  connection* c_;
  uint32_t rc_ = 0;
  uint32_t commit_rc_ = 0;
  bool nested_ = false;
  bool done_ = false;
};

// Read statements run on their own (one implicit read transaction each) or inside the thread's
// transaction; reads of several statements take one snapshot.
class read_scope {
 public:
  // At depth 0 a deferred BEGIN gives several statements one snapshot; inside a thread transaction
  // the scope does nothing.
  explicit read_scope(connection* c) : c_(c) {
    if (c->depth == 0) {
      rc_ = run(c, kBeginRead);
      own_ = rc_ == 0;
    }
  }
  ~read_scope() {
    // Only ends the read transaction this scope began.
    if (own_) (void)run(c_, kCommit);
  }
  read_scope(const read_scope&) = delete;
  read_scope& operator=(const read_scope&) = delete;
  uint32_t status() const { return rc_; }

 private:
  connection* c_;
  uint32_t rc_ = 0;
  bool own_ = false;
};

// Reports 2 when no key row has this path.
uint32_t find_key(connection* c, hive h, const blob& fold, int64_t& id) {
  uint32_t rc;
  stmt_use s(c, kFindKey, rc);
  if (rc) return rc;
  s.bind(1, static_cast<int64_t>(h));
  s.bind(2, fold);
  int r = s.step();
  if (r == SQLITE_ROW) {
    id = sqlite3_column_int64(s.get(), 0);
    return win::kSuccess;
  }
  return r == SQLITE_DONE ? win::kFileNotFound : s.error(r);
}

// A root is inserted with parent 0 and an empty name.
uint32_t insert_key(connection* c, hive h, const blob& fold, int64_t parent, std::u16string_view name, int64_t& id) {
  uint32_t rc;
  stmt_use s(c, kInsertKey, rc);
  if (rc) return rc;
  s.bind(1, static_cast<int64_t>(h));
  s.bind(2, fold);
  s.bind(3, parent);
  blob n = le_bytes(name);
  s.bind(4, n);
  int r = s.step();
  if (r != SQLITE_DONE) return s.error(r);
  // The id of the row just inserted on this connection.
  id = sqlite3_last_insert_rowid(c->db);
  return win::kSuccess;
}

// Finds or creates the child `name` of the key (parent_id, parent_fold). Existing keys keep the
// spelling they were created with.
uint32_t ensure_child(connection* c, hive h, int64_t parent_id, const blob& parent_fold, std::u16string_view name,
                      int64_t& id, blob& fold) {
  // The child's path is the parent's path + 00 5C + its folded name; an existing child keeps the
  // spelling stored with it.
  fold = parent_fold;
  fold.push_back(0);
  fold.push_back('\\');
  append_folded(fold, name);
  uint32_t rc = find_key(c, h, fold, id);
  if (rc != win::kFileNotFound) return rc;
  return insert_key(c, h, fold, parent_id, name, id);
}

uint32_t ensure_root(connection* c, hive h, int64_t& id) {
  // The empty blob is the root's path; binding it as an empty blob, not NULL, is what lets it
  // match.
  static const blob kRoot;
  uint32_t rc = find_key(c, h, kRoot, id);
  if (rc != win::kFileNotFound) return rc;
  return insert_key(c, h, kRoot, 0, u"", id);
}

// If the whole path exists this costs one lookup. Otherwise it walks down from the root: for HKCU
// "A\\B" with A present, the root and A are found and only B is inserted, under A's id.
uint32_t ensure_key(connection* c, const key_path& kp, int64_t& id) {
  if (uint32_t rc = find_key(c, kp.h, kp.fold, id); rc != win::kFileNotFound) return rc;
  if (uint32_t rc = ensure_root(c, kp.h, id)) return rc;
  blob fold, child_fold;
  for (auto name : kp.names) {
    int64_t child = 0;
    if (uint32_t rc = ensure_child(c, kp.h, id, fold, name, child, child_fold)) return rc;
    id = child;
    fold.swap(child_fold);
  }
  return win::kSuccess;
}

value column_value(sqlite3_stmt* s, int type_col, int data_col) {
  value v;
  v.type = static_cast<uint32_t>(sqlite3_column_int64(s, type_col));
  const void* p = sqlite3_column_blob(s, data_col);
  int n = sqlite3_column_bytes(s, data_col);
  // SQLite gives a null pointer for an empty blob, which leaves data empty.
  if (p && n > 0) v.data.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  return v;
}

std::u16string column_name(sqlite3_stmt* s, int col) {
  return from_le(sqlite3_column_blob(s, col), sqlite3_column_bytes(s, col));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations

uint32_t create_key(hive h, std::u16string_view key, view v) {
  // On a failed step the write scope rolls back every level inserted so far.
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp)) return rc;
  connection* c = nullptr;
  if (uint32_t rc = acquire(h, true, c)) return rc;
  write_scope w(c);
  if (w.status()) return w.status();
  int64_t id = 0;
  return w.complete(ensure_key(c, kp, id));
}

uint32_t key_exists(hive h, std::u16string_view key, view v) {
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp, false)) return rc;
  connection* c = nullptr;
  uint32_t rc = acquire(h, false, c);
  // A missing database still means the root exists, so only non-root paths report 2.
  if (rc == win::kFileNotFound && kp.fold.empty()) return win::kSuccess;  // a hive's root always exists
  if (rc) return rc;
  int64_t id = 0;
  rc = find_key(c, h, kp.fold, id);
  return (rc == win::kFileNotFound && kp.fold.empty()) ? win::kSuccess : rc;
}

uint32_t read_value(hive h, std::u16string_view key, std::u16string_view name, value& out, view v) {
  // Both this and f below are thread_local and cleared before use, so repeated reads reuse their
  // storage.
  thread_local key_path kp;  // reused: warm reads should not allocate for the path
  if (uint32_t rc = resolve(h, key, v, kp, false)) return rc;
  connection* c = nullptr;
  if (uint32_t rc = acquire(h, false, c)) return rc;
  uint32_t rc;
  // A single statement with no scope of its own, so it runs in its own implicit read transaction,
  // or inside the thread's open transaction.
  stmt_use s(c, kReadValue, rc);
  if (rc) return rc;
  s.bind(1, static_cast<int64_t>(h));
  s.bind(2, kp.fold);
  thread_local blob f;
  f.clear();
  append_folded(f, name);
  s.bind(3, f);
  int r = s.step();
  if (r == SQLITE_ROW) {
    // Filled in place, so a caller that reads in a loop keeps its buffer.
    out.type = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0));
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 1));
    int n = sqlite3_column_bytes(s.get(), 1);
    // An empty data blob clears out.data, so nothing from an earlier read stays in the buffer.
    if (p && n > 0) out.data.assign(p, p + n);
    else out.data.clear();
    return win::kSuccess;
  }
  return r == SQLITE_DONE ? win::kFileNotFound : s.error(r);
}

uint32_t write_value(hive h, std::u16string_view key, std::u16string_view name, const value& val, view v) {
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp)) return rc;
  connection* c = nullptr;
  if (uint32_t rc = acquire(h, true, c)) return rc;
  write_scope w(c);
  if (w.status()) return w.status();
  int64_t id = 0;
  uint32_t rc = ensure_key(c, kp, id);
  if (!rc) {
    stmt_use s(c, kUpsertValue, rc);
    if (!rc) {
      s.bind(1, id);
      // The spelling in n is stored only when the value is new.
      blob f = folded(name), n = le_bytes(name);
      s.bind(2, f);
      s.bind(3, n);
      s.bind(4, static_cast<int64_t>(val.type));
      s.bind(5, val.data);
      int r = s.step();
      rc = r == SQLITE_DONE ? win::kSuccess : s.error(r);
    }
  }
  return w.complete(rc);
}

uint32_t delete_value(hive h, std::u16string_view key, std::u16string_view name, view v) {
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp, false)) return rc;
  connection* c = nullptr;
  // Opened for reading, so a missing database gives 2 without being created.
  if (uint32_t rc = acquire(h, false, c)) return rc;
  write_scope w(c);
  if (w.status()) return w.status();
  uint32_t rc;
  {
    stmt_use s(c, kDeleteValue, rc);
    if (!rc) {
      s.bind(1, static_cast<int64_t>(h));
      s.bind(2, kp.fold);
      blob f = folded(name);
      s.bind(3, f);
      int r = s.step();
      // 2 when no row was removed, whether the key or the value was missing.
      rc = r != SQLITE_DONE ? s.error(r) : sqlite3_changes(c->db) == 0 ? win::kFileNotFound : win::kSuccess;
    }
  }
  return w.complete(rc);
}

uint32_t delete_tree(hive h, std::u16string_view key, view v) {
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp, false)) return rc;
  // Checked before the view's redirection: the 32-bit view's root is still the hive's root.
  key_path plain;
  (void)resolve(h, key, view::native, plain, false);
  // HKCR "" in the 32-bit view resolves to \WOW6432Node, yet it is still refused, because the path
  // without redirection is the root.
  if (plain.fold.empty()) return win::kInvalidParameter;
  connection* c = nullptr;
  if (uint32_t rc = acquire(h, false, c)) return rc;
  write_scope w(c);
  if (w.status()) return w.status();
  blob lo = subtree_begin(kp.fold), hi = subtree_end(kp.fold);
  uint32_t rc;
  {
    // Values go first while their keys can still be found. Both deletes run in one scope, so
    // either both take effect or neither does.
    stmt_use s(c, kDeleteTreeValues, rc);
    if (!rc) {
      s.bind(1, static_cast<int64_t>(h));
      s.bind(2, kp.fold);
      s.bind(3, lo);
      s.bind(4, hi);
      int r = s.step();
      if (r != SQLITE_DONE) rc = s.error(r);
    }
  }
  if (!rc) {
    stmt_use s(c, kDeleteTreeKeys, rc);
    if (!rc) {
      s.bind(1, static_cast<int64_t>(h));
      s.bind(2, kp.fold);
      s.bind(3, lo);
      s.bind(4, hi);
      int r = s.step();
      // Deleting nothing means the key did not exist: 2.
      rc = r != SQLITE_DONE ? s.error(r) : sqlite3_changes(c->db) == 0 ? win::kFileNotFound : win::kSuccess;
    }
  }
  return w.complete(rc);
}

namespace {
// parent is the position of the parent entry in the same vector, not a database id.
struct raw_key {
  int64_t id;
  size_t parent;
  std::u16string name;
  std::vector<named_value> values;
};

// Reads the subtree of kp (parents first, then path order). The caller holds a read or write scope.
uint32_t read_subtree(connection* c, const key_path& kp, std::vector<raw_key>& keys) {
  keys.clear();
  blob lo = subtree_begin(kp.fold), hi = subtree_end(kp.fold);
  std::unordered_map<int64_t, size_t> index;
  uint32_t rc;
  {
    stmt_use s(c, kSubtreeKeys, rc);
    if (rc) return rc;
    s.bind(1, static_cast<int64_t>(kp.h));
    s.bind(2, kp.fold);
    s.bind(3, lo);
    s.bind(4, hi);
    int r;
    // Rows come in path order, so each key's parent row was read before it. The top row's parent
    // is not looked up, and its name is left "".
    while ((r = s.step()) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(s.get(), 0);
      int64_t parent = sqlite3_column_int64(s.get(), 1);
      size_t pi = 0;
      if (!keys.empty()) {
        auto it = index.find(parent);
        if (it == index.end()) {
          // A row whose parent id is not among the rows already read is reported as damage.
          report_damage(c->path);
          return win::kRegistryCorrupt;  // a key whose parent is missing
        }
        pi = it->second;
      }
      index[id] = keys.size();
      keys.push_back({id, pi, keys.empty() ? std::u16string() : column_name(s.get(), 2), {}});
    }
    if (r != SQLITE_DONE) return s.error(r);
  }
  if (keys.empty()) {
    // An empty result for a non-root path means the key is missing. The root has a row only once
    // something was written, so a synthetic root with id -1 stands in.
    if (!kp.fold.empty()) return win::kFileNotFound;
    keys.push_back({-1, 0, {}, {}});  // a root that was never written to
    return win::kSuccess;
  }
  stmt_use s(c, kSubtreeValues, rc);
  if (rc) return rc;
  s.bind(1, static_cast<int64_t>(kp.h));
  s.bind(2, kp.fold);
  s.bind(3, lo);
  s.bind(4, hi);
  int r;
  while ((r = s.step()) == SQLITE_ROW) {
    auto it = index.find(sqlite3_column_int64(s.get(), 0));
    // Values of keys that are not in the map are skipped.
    if (it == index.end()) continue;
    keys[it->second].values.push_back({column_name(s.get(), 1), column_value(s.get(), 2, 3)});
  }
  return r == SQLITE_DONE ? win::kSuccess : s.error(r);
}

}  // namespace

// Either reads the source in its own snapshot and then writes under the destination's write lock,
// or, when both share a file, reads and writes in one write transaction.
uint32_t copy_tree(hive src_hive, std::u16string_view src_key, hive dst_hive, std::u16string_view dst_key, view v) {
  key_path src, dst;
  if (uint32_t rc = resolve(src_hive, src_key, v, src)) return rc;
  if (uint32_t rc = resolve(dst_hive, dst_key, v, dst)) return rc;
  std::string src_path, dst_path;
  mode_t mode = 0;
  if (uint32_t rc = hive_database(src_hive, src_path, mode)) return rc;
  if (uint32_t rc = hive_database(dst_hive, dst_path, mode)) return rc;
  // Compares folded paths after redirection. For source \a, the destination \a or \a\b gives 87,
  // but \ab does not, because its next bytes are 00 62 and not 00 5C.
  if (src_hive == dst_hive && dst.fold.compare(0, src.fold.size(), src.fold) == 0 &&
      (dst.fold.size() == src.fold.size() || dst.fold.compare(src.fold.size(), 2, blob("\0\\", 2)) == 0))
    return win::kInvalidParameter;

  std::vector<raw_key> keys;
  connection* sc = nullptr;
  if (uint32_t rc = acquire(src_hive, false, sc)) return rc;
  // With different files the source is read before the destination's write lock is taken, so that
  // lock is not held during the read.
  if (src_path != dst_path) {
    read_scope r(sc);
    if (r.status()) return r.status();
    if (uint32_t rc = read_subtree(sc, src, keys)) return rc;
  }
  connection* dc = nullptr;
  if (uint32_t rc = acquire(dst_hive, true, dc)) return rc;
  write_scope w(dc);
  if (w.status()) return w.status();
  uint32_t rc = 0;
  // With one file the read joins the write transaction, so it sees the same state that the copy
  // changes.
  if (src_path == dst_path) rc = read_subtree(dc, src, keys);
  // Parallel to keys: the destination id and folded path for each source entry. Entries come
  // parents first, so ids[parent] is always set before it is used.
  std::vector<int64_t> ids(keys.size());
  std::vector<blob> folds(keys.size());
  if (!rc) rc = ensure_key(dc, dst, ids[0]);
  if (!rc) folds[0] = dst.fold;
  for (size_t i = 0; !rc && i < keys.size(); ++i) {
    if (i > 0) rc = ensure_child(dc, dst_hive, ids[keys[i].parent], folds[keys[i].parent], keys[i].name, ids[i], folds[i]);
    for (size_t j = 0; !rc && j < keys[i].values.size(); ++j) {
      const auto& nv = keys[i].values[j];
      // Each value gets a fresh stmt_use, so the statement is reset between values.
      stmt_use s(dc, kUpsertValue, rc);
      if (rc) break;
      s.bind(1, ids[i]);
      blob f = folded(nv.name), n = le_bytes(nv.name);
      s.bind(2, f);
      s.bind(3, n);
      s.bind(4, static_cast<int64_t>(nv.val.type));
      s.bind(5, nv.val.data);
      int r = s.step();
      if (r != SQLITE_DONE) rc = s.error(r);
    }
  }
  return w.complete(rc);
}

uint32_t enum_subkeys(hive h, std::u16string_view key, std::vector<std::u16string>& names, view v) {
  names.clear();
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp, false)) return rc;
  connection* c = nullptr;
  uint32_t rc = acquire(h, false, c);
  if (rc == win::kFileNotFound && kp.fold.empty()) return win::kSuccess;
  if (rc) return rc;
  stmt_use s(c, kEnumSubkeys, rc);
  if (rc) return rc;
  s.bind(1, static_cast<int64_t>(h));
  s.bind(2, kp.fold);
  int r;
  bool found = false;
  // The LEFT JOIN yields one NULL row for a key without subkeys, so found tells an empty key from
  // a missing one. ORDER BY c.path puts siblings in folded-name byte order.
  while ((r = s.step()) == SQLITE_ROW) {
    found = true;
    if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL) names.push_back(column_name(s.get(), 0));
  }
  if (r != SQLITE_DONE) return s.error(r);
  // A root without a row still lists nothing and succeeds.
  return found || kp.fold.empty() ? win::kSuccess : win::kFileNotFound;
}

uint32_t enum_values(hive h, std::u16string_view key, std::vector<named_value>& values, view v) {
  values.clear();
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp, false)) return rc;
  connection* c = nullptr;
  uint32_t rc = acquire(h, false, c);
  if (rc == win::kFileNotFound && kp.fold.empty()) return win::kSuccess;
  if (rc) return rc;
  stmt_use s(c, kEnumValues, rc);
  if (rc) return rc;
  s.bind(1, static_cast<int64_t>(h));
  s.bind(2, kp.fold);
  int r;
  bool found = false;
  while ((r = s.step()) == SQLITE_ROW) {
    found = true;
    // A NULL name is the placeholder row of a key without values.
    if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL)
      values.push_back({column_name(s.get(), 0), column_value(s.get(), 1, 2)});
  }
  if (r != SQLITE_DONE) return s.error(r);
  return found || kp.fold.empty() ? win::kSuccess : win::kFileNotFound;
}

// ---------------------------------------------------------------------------------------------
// Transactions

transaction::transaction(hive h) {
  // Opened for writing, so a missing database is created.
  connection* c = nullptr;
  status_ = acquire(h, true, c);
  if (status_) {
    done_ = true;
    return;
  }
  // A savepoint when this thread already has a transaction or a write scope open on this
  // connection.
  status_ = run(c, c->depth > 0 ? kSavepoint : kBegin);
  if (status_) {
    done_ = true;
    return;
  }
  ++c->depth;
  db_ = c;
}

transaction::~transaction() {
  if (done_) return;
  auto* c = static_cast<connection*>(db_);
  // depth counts this transaction too, so a value above 1 means it is nested.
  if (c->depth > 1) {
    (void)run(c, kRollbackTo);
    (void)run(c, kRelease);
  } else {
    (void)run(c, kRollback);
  }
  --c->depth;
  drop_if_stale(c);
}

uint32_t transaction::commit() {
  // A transaction that never began returns its start failure, every time.
  if (status_) return status_;
  if (done_) return win::kInvalidParameter;
  auto* c = static_cast<connection*>(db_);
  bool nested = c->depth > 1;
  uint32_t rc = run(c, nested ? kRelease : kCommit);
  // A failed commit is rolled back at once, so the destructor has nothing left to undo.
  if (rc) {
    if (nested) {
      (void)run(c, kRollbackTo);
      (void)run(c, kRelease);
    } else {
      (void)run(c, kRollback);
    }
  }
  done_ = true;
  --c->depth;
  drop_if_stale(c);
  return rc;
}

// ---------------------------------------------------------------------------------------------

std::string database_path(hive h) {
  std::string path;
  mode_t mode = 0;
  // "" for an unknown hive or when the folder cannot be found.
  if (!valid_hive(h) || hive_database(h, path, mode)) return {};
  return path;
}

void close_all() {
  // The bump applies at once in this thread through cache(), and in other threads on their next
  // store call.
  g_generation.fetch_add(1, std::memory_order_release);
  (void)cache();
}

// Also read by waits that have already started.
void set_busy_timeout(uint32_t milliseconds) { g_busy_timeout_ms.store(milliseconds); }

namespace detail {
// mapped_key joins the resolved names with "\", so HKLM "\\Software\\\\X" in the 32-bit view gives
// "Software\\WOW6432Node\\X".
uint32_t read_tree(hive h, std::u16string_view key, view v, std::vector<tree_key>& keys, std::u16string& mapped_key) {
  keys.clear();
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp)) return rc;
  mapped_key.clear();
  for (auto n : kp.names) {
    if (!mapped_key.empty()) mapped_key.push_back(kSep);
    mapped_key.append(n);
  }
  connection* c = nullptr;
  uint32_t rc = acquire(h, false, c);
  // A missing database still yields the root as one empty entry.
  if (rc == win::kFileNotFound && kp.fold.empty()) {
    keys.push_back({});
    return win::kSuccess;
  }
  if (rc) return rc;
  std::vector<raw_key> raw;
  {
    read_scope r(c);
    if (r.status()) return r.status();
    if ((rc = read_subtree(c, kp, raw))) return rc;
  }
  // Depth first, siblings in case-insensitive order, the way a reader expects an export to look.
  std::vector<std::vector<size_t>> children(raw.size());
  // Entry 0 is the top key, so every other entry is a child of some entry.
  for (size_t i = 1; i < raw.size(); ++i) children[raw[i].parent].push_back(i);
  std::vector<size_t> new_index(raw.size());
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    new_index[i] = keys.size();
    // A parent is popped before its children are pushed, so new_index[parent] is already set.
    keys.push_back({std::move(raw[i].name), i == 0 ? 0 : new_index[raw[i].parent], std::move(raw[i].values)});
    auto& ch = children[i];
    // Children are sorted in descending order, so the stack pops them in ascending order: with b
    // and a pushed in that order, a comes out first.
    std::sort(ch.begin(), ch.end(), [&](size_t a, size_t b) { return less_registry_nocase(raw[b].name, raw[a].name); });
    stack.insert(stack.end(), ch.begin(), ch.end());
  }
  return win::kSuccess;
}
}  // namespace detail

}  // namespace qmo::sys::reg
