// Internal: the SQLite connections of the config store, one per thread and database file, the
// statements cached on them, and the scopes that make each store call one atomic unit of work.
//
// Everything here belongs to the calling thread: a connection is never handed to another thread.
// Functions return 0 or a Windows code (see registry_store.h); SQLite's codes go through map_sqlite.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/registry/registry_key_path.h"
#include "sys/registry/registry_schema.h"
#include "sys/registry/registry_store.h"
#include "sys/core/win_codes.h"

namespace qmo::sys::reg::detail {

// What read_value answered lately on one connection: the result code (0 or 2) and the value, by
// hive, view and the caller's spelling of key and name. Valid while the store's change counter keeps
// the number it had when the entries were read, and never longer than the cache lifetime.
struct read_cache {
  struct entry {
    uint32_t rc = 0;
    uint32_t type = 0;
    std::vector<uint8_t> data;
  };
  uint64_t version = 0;       // the change counter the entries belong to
  uint64_t since_ns = 0;      // when the oldest entry was read (monotonic clock)
  size_t bytes = 0;           // what the entries hold, against the budget
  bool valid = false;
  bool pending = false;       // lookup holds the key of a miss that remember_read() may keep
  std::u16string lookup;
  std::unordered_map<std::u16string, entry> entries;
};

// One database file opened by this thread, with the statements prepared on it so far.
struct connection {
  sqlite3* db = nullptr;
  std::string path;
  int depth = 0;       // open thread transactions and write scopes
  bool stale = false;  // close_all() came while a transaction was open
  sqlite3_stmt* stmts[kStmtCount] = {};
  std::chrono::steady_clock::time_point busy_start{};
  std::minstd_rand jitter{std::random_device{}()};
  // Bumped by every commit to this database, by any process; nullptr when it cannot be shared with
  // the other processes, and then nothing is cached.
  std::atomic<uint64_t>* changes = nullptr;
  read_cache reads;

  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() {
    for (auto* s : stmts) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
};

// Reports a damaged database once per path and process, through the diagnostics sink.
void report_damage(const std::string& path);

// The Windows code of an SQLite result (extended codes accepted); reports damage on the way.
[[nodiscard]] uint32_t map_sqlite(int rc, const std::string& path);

// Closes c when close_all() marked it stale and this thread's last transaction on it has ended.
void drop_if_stale(connection* c);

// Tells every process's read caches that this database changed. Called after each outermost commit,
// before the writing call returns, so that any read that starts after it reads the database again.
void note_commit(connection* c);

// A read_value answer from this thread's cache, when it still holds: true with rc and out filled.
// False when the caller must read the database; `version` then receives what to pass to
// remember_read(). It is taken before the caller reads, so a commit that the read might miss moves
// the counter past it. Inside a transaction nothing is cached: the thread sees its own uncommitted
// work, which other threads must not.
[[nodiscard]] bool cached_read(connection* c, hive h, view v, std::u16string_view key, std::u16string_view name,
                               uint64_t& version, uint32_t& rc, value& out);
// Keeps the answer that the read after a missed cached_read() got (only 0 and 2 are kept).
void remember_read(connection* c, uint64_t version, uint32_t rc, const value& val);

// Resets a cached statement when the operation leaves, whatever way it leaves.
class stmt_use {
 public:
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

// Runs one cached statement that returns no rows of interest.
[[nodiscard]] uint32_t run(connection* c, stmt_id id);
// Runs a script of statements that are not cached (pragmas, the schema).
[[nodiscard]] uint32_t exec_script(connection* c, const char* sql);

// This thread's connection to the hive's database, opened on first use. A missing database is 2 for
// a reader; for a writer it is created (with its folder) and given the schema.
[[nodiscard]] uint32_t acquire(hive h, bool for_write, connection*& out);

// One atomic unit of work: a transaction of its own, or a savepoint inside the thread's open
// transaction (so a failed call leaves nothing half done in it either).
class write_scope {
 public:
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
  bool finish(bool commit) {
    done_ = true;
    bool ok = false;
    if (commit) {
      commit_rc_ = run(c_, nested_ ? kRelease : kCommit);
      ok = commit_rc_ == 0;
      if (ok && !nested_) note_commit(c_);
    }
    if (!ok) {
      if (nested_) {
        (void)run(c_, kRollbackTo);
        (void)run(c_, kRelease);
      } else {
        (void)run(c_, kRollback);
      }
    }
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
  explicit read_scope(connection* c) : c_(c) {
    if (c->depth == 0) {
      rc_ = run(c, kBeginRead);
      own_ = rc_ == 0;
    }
  }
  ~read_scope() {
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

}  // namespace qmo::sys::reg::detail
