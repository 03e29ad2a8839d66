#include "sys/registry/registry_connection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "sys/files/change_counter.h"
#include "sys/sync/clock.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/registry/registry_hives.h"

namespace qmo::sys::reg {
using namespace detail;

namespace detail {
namespace {
std::atomic<uint32_t> g_busy_timeout_ms{30000};
std::atomic<uint64_t> g_generation{0};
std::atomic<uint64_t> g_fork_epoch{0};
std::atomic<uint32_t> g_cache_lifetime_ms{1000};

// Bounds of one thread's cache per database: values larger than this are read each time, and the
// cache starts afresh when its entries would hold more than the budget.
constexpr size_t kMaxCachedValue = 64 * 1024;
constexpr size_t kReadCacheBudget = 1024 * 1024;
constexpr size_t kMaxCachedPath = 4096;
}  // namespace

void report_damage(const std::string& path) {
  static std::mutex m;
  static auto* reported = new std::set<std::string>;
  std::lock_guard lock(m);
  if (reported->insert(path).second)
    emit_diagnostic(7, "registry", ("The config store database is damaged and left untouched: " + path).c_str());
}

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

namespace {
// SQLite's own busy handler backs off to 100 ms sleeps, which lets a busy writer starve the other
// one; short randomised sleeps keep two writing processes taking turns.
int busy_handler(void* arg, int count) {
  auto* c = static_cast<connection*>(arg);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busy_start = now;
  if (now - c->busy_start >= std::chrono::milliseconds(g_busy_timeout_ms.load(std::memory_order_relaxed)))
    return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(50 + c->jitter() % 400));
  return 1;
}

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

void after_fork_in_child() { g_fork_epoch.fetch_add(1); }

thread_cache& cache() {
  static const bool registered = (pthread_atfork(nullptr, nullptr, after_fork_in_child), true);
  (void)registered;
  thread_cache& tc = t_cache;
  uint64_t fe = g_fork_epoch.load(std::memory_order_relaxed);
  if (tc.fork_epoch != fe) {
    for (auto& c : tc.conns) (void)c.release();
    tc.conns.clear();
    tc.fork_epoch = fe;
  }
  uint64_t g = g_generation.load(std::memory_order_acquire);
  if (tc.generation != g) {
    std::erase_if(tc.conns, [](const std::unique_ptr<connection>& c) {
      if (c->depth > 0) c->stale = true;
      return c->depth == 0;
    });
    tc.generation = g;
  }
  return tc;
}
}  // namespace

void drop_if_stale(connection* c) {
  if (!c->stale || c->depth > 0) return;
  std::erase_if(t_cache.conns, [c](const std::unique_ptr<connection>& p) { return p.get() == c; });
}

void note_commit(connection* c) {
  if (c->changes) c->changes->fetch_add(1, std::memory_order_acq_rel);
}

bool cached_read(connection* c, hive h, view v, std::u16string_view key, std::u16string_view name,
                 uint64_t& version, uint32_t& rc, value& out) {
  read_cache& rc_ = c->reads;
  rc_.pending = false;
  const uint64_t lifetime_ns = uint64_t{g_cache_lifetime_ms.load(std::memory_order_relaxed)} * 1000000;
  if (!c->changes || c->depth > 0 || lifetime_ns == 0 || key.size() + name.size() > kMaxCachedPath) return false;
  version = c->changes->load(std::memory_order_acquire);
  const uint64_t now = monotonic_ns();
  if (!rc_.valid || rc_.version != version || now - rc_.since_ns >= lifetime_ns) {
    rc_.entries.clear();
    rc_.bytes = 0;
    rc_.version = version;
    rc_.since_ns = now;
    rc_.valid = true;
  }
  // The caller's spelling is the key, so a hit neither splits nor folds the path; the key's length
  // keeps key and name apart whatever units they hold.
  std::u16string& k = rc_.lookup;
  k.clear();
  k.push_back(static_cast<char16_t>(static_cast<uint32_t>(h) & 0xFF));
  k.push_back(static_cast<char16_t>(static_cast<uint32_t>(v) >> 8));
  k.push_back(static_cast<char16_t>(key.size()));
  k.append(key);
  k.append(name);
  auto it = rc_.entries.find(k);
  if (it == rc_.entries.end()) {
    rc_.pending = true;
    return false;
  }
  rc = it->second.rc;
  if (rc == win::kSuccess) {
    out.type = it->second.type;
    out.data.assign(it->second.data.begin(), it->second.data.end());
  }
  return true;
}

void remember_read(connection* c, uint64_t version, uint32_t rc, const value& val) {
  read_cache& rc_ = c->reads;
  if (!rc_.pending) return;
  rc_.pending = false;
  if ((rc != win::kSuccess && rc != win::kFileNotFound) || rc_.version != version) return;
  const value none;
  const value& kept = rc ? none : val;
  if (kept.data.size() > kMaxCachedValue) return;
  const size_t cost = kept.data.size() + rc_.lookup.size() * 2 + 64;
  if (rc_.bytes + cost > kReadCacheBudget) {
    rc_.entries.clear();
    rc_.bytes = 0;
  }
  rc_.entries.insert_or_assign(rc_.lookup, read_cache::entry{rc, kept.type, kept.data});
  rc_.bytes += cost;
}

uint32_t run(connection* c, stmt_id id) {
  uint32_t rc;
  stmt_use s(c, id, rc);
  if (rc) return rc;
  int r = s.step();
  return (r == SQLITE_DONE || r == SQLITE_ROW) ? win::kSuccess : s.error(r);
}

uint32_t exec_script(connection* c, const char* sql) {
  return map_sqlite(sqlite3_exec(c->db, sql, nullptr, nullptr, nullptr), c->path);
}

namespace {
uint32_t create_database_file(const std::string& path, mode_t mode) {
  std::string folder = path.substr(0, path.rfind('/'));
  if (uint32_t rc = create_folders(folder, mode == 0600 ? 0700 : 0755, 0755)) {
    return rc == win::kAlreadyExists ? win::kAccessDenied : rc;
  }
  // Exactly the mode (the umask must not widen or narrow it; SQLite gives its side files the same
  // mode), and a database file that another process made first is kept.
  const uint32_t rc = create_file_once(path, {}, mode);
  return rc == win::kFileExists ? win::kSuccess : rc;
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
  if (!unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC))) return last_win_error();

  static const bool configured = [] {
    // Each connection's page cache would otherwise start with twenty page buffers, written through
    // in advance. The store is small and most reads are served from the thread's read cache, so the
    // buffers are mostly never used, and touching them is the dearest part of a connection's open.
    // Without them SQLite takes page buffers as it needs them. This is only possible before SQLite
    // is initialised: where the program has already used it, its own setting stays.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
  auto c = std::make_unique<connection>();
  c->path = path;
  int r = sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (r != SQLITE_OK) return map_sqlite(r, path);
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_handler(c->db, busy_handler, c.get());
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
  if (!empty && app_id != kApplicationId) {
    // Some other SQLite file: never write our tables into it.
    report_damage(path);
    return win::kRegistryCorrupt;
  }
  if (empty) {
    if (!for_write) return win::kFileNotFound;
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
}  // namespace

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
  mode_t mode = h == hive::current_user ? 0600 : 0644;
  std::unique_ptr<connection> c;
  if (uint32_t rc = open_connection(path, mode, for_write, c)) return rc;
  c->changes = shared_change_counter(path);
  out = c.get();
  tc.conns.push_back(std::move(c));
  return win::kSuccess;
}
}  // namespace detail

void close_all() {
  g_generation.fetch_add(1, std::memory_order_release);
  (void)cache();
}

void set_busy_timeout(uint32_t milliseconds) { g_busy_timeout_ms.store(milliseconds); }

void set_read_cache_lifetime(uint32_t milliseconds) { g_cache_lifetime_ms.store(milliseconds); }

}  // namespace qmo::sys::reg
