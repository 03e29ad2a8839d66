/*
 * Implements the store's public operations on the keys and vals tables. Each call resolves its key
 * path, takes this thread's connection for the hive, and runs cached statements inside a
 * write_scope, a read_scope or the thread's open transaction. Keys are rows addressed by hive and
 * folded path; ensure_key creates missing ancestors by finding the deepest existing level and
 * inserting downwards from it. Subtree operations use the path range from subtree_begin and
 * subtree_end, and copy_tree and read_tree build on read_subtree, which returns parents before
 * children. transaction nests by savepoint, using the same depth counter as the scopes.
 */
#include "sys/registry/registry_store.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sys/text/case_fold.h"
#include "sys/registry/registry_connection.h"
#include "sys/registry/registry_hives.h"
#include "sys/registry/registry_key_path.h"
#include "sys/registry/registry_schema.h"
#include "sys/registry/registry_tree.h"
#include "sys/core/win_codes.h"

namespace qmo::sys::reg {
using namespace detail;

// ---------------------------------------------------------------------------------------------
// Rows of the keys and vals tables

namespace {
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
  // No row means the folded path has no key, reported as 2; any other step result goes through
  // map_sqlite.
  return r == SQLITE_DONE ? win::kFileNotFound : s.error(r);
}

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
  // The new key's id is its rowid, since id is the keys table's INTEGER PRIMARY KEY.
  id = sqlite3_last_insert_rowid(c->db);
  return win::kSuccess;
}

// Finds or creates the child `name` of the key (parent_id, parent_fold). Existing keys keep the
// spelling they were created with.
uint32_t ensure_child(connection* c, hive h, int64_t parent_id, const blob& parent_fold, std::u16string_view name,
                      int64_t& id, blob& fold) {
  fold = parent_fold;
  fold.push_back(0);
  fold.push_back('\\');
  append_folded(fold, name);
  uint32_t rc = find_key(c, h, fold, id);
  // Only a missing key leads to an insert; a found key returns its id, and a failure returns its
  // code.
  if (rc != win::kFileNotFound) return rc;
  return insert_key(c, h, fold, parent_id, name, id);
}

uint32_t ensure_root(connection* c, hive h, int64_t& id) {
  // The root's folded path is the empty blob; it is inserted with parent 0 and an empty spelling.
  static const blob kRoot;
  uint32_t rc = find_key(c, h, kRoot, id);
  if (rc != win::kFileNotFound) return rc;
  return insert_key(c, h, kRoot, 0, u"", id);
}

uint32_t ensure_key(connection* c, const key_path& kp, int64_t& id) {
  if (uint32_t rc = find_key(c, kp.h, kp.fold, id); rc != win::kFileNotFound) return rc;
  // The deepest existing level is looked for from the key upwards: a new key usually lands below
  // one that exists (an import creates parents first), so one lookup finds it, where a walk from the
  // root would look up every level above again, for every key.
  std::vector<size_t> ends;  // where each level's folded path ends in kp.fold
  ends.reserve(kp.names.size());
  // Each level adds 2 bytes for the separator and 2 per code unit of its name, so for the names
  // "a" and "bc" ends holds 4 and 10.
  for (size_t i = 0, at = 0; i < kp.names.size(); ++i) {
    at += 2 + 2 * kp.names[i].size();
    ends.push_back(at);
  }
  size_t have = kp.names.size();  // levels that exist
  uint32_t rc = win::kFileNotFound;
  // The full path was already looked up above, so the first probe is the parent's prefix. With the
  // names "a" and "bc" it looks up the first 4 bytes; if that key is missing too, have reaches 0
  // and the root is ensured instead.
  while (have > 0 && rc == win::kFileNotFound) {
    --have;
    if (have == 0) break;
    rc = find_key(c, kp.h, kp.fold.substr(0, ends[have - 1]), id);
    if (rc == 0) break;
  }
  if (rc != 0 && rc != win::kFileNotFound) return rc;
  if (have == 0 && (rc = ensure_root(c, kp.h, id)) != 0) return rc;
  // From the deepest existing level, each missing level is created as a child of the last one,
  // carrying id and fold downwards.
  blob fold = kp.fold.substr(0, have == 0 ? 0 : ends[have - 1]), child_fold;
  for (size_t i = have; i < kp.names.size(); ++i) {
    int64_t child = 0;
    if ((rc = ensure_child(c, kp.h, id, fold, kp.names[i], child, child_fold)) != 0) return rc;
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
  // An empty or NULL blob leaves data empty.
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
  // The root counts as existing both when the hive has no database yet and when its row was never
  // written.
  if (rc == win::kFileNotFound && kp.fold.empty()) return win::kSuccess;  // a hive's root always exists
  if (rc) return rc;
  int64_t id = 0;
  rc = find_key(c, h, kp.fold, id);
  return (rc == win::kFileNotFound && kp.fold.empty()) ? win::kSuccess : rc;
}

uint32_t read_value(hive h, std::u16string_view key, std::u16string_view name, value& out, view v) {
  connection* c = nullptr;
  uint32_t rc = acquire(h, false, c);
  thread_local key_path kp;  // reused: reads should not allocate for the path
  if (rc) {
    // A bad key is reported as such even where the database is missing.
    if (uint32_t bad = resolve(h, key, v, kp, false)) return bad;
    return rc;
  }
  uint64_t version = 0;
  // A cache hit returns without resolving the key at all; a miss leaves version for remember_read
  // below.
  if (cached_read(c, h, v, key, name, version, rc, out)) return rc;
  if ((rc = resolve(h, key, v, kp, false))) return rc;
  {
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
      // An empty stored value clears out.data rather than keeping the bytes of the previous call.
      if (p && n > 0) out.data.assign(p, p + n);
      else out.data.clear();
      rc = win::kSuccess;
    } else {
      // A missing key and a missing value both yield 2, since the join finds no row either way.
      rc = r == SQLITE_DONE ? win::kFileNotFound : s.error(r);
    }
  }
  // Called after every read that missed the cache, whatever its result.
  remember_read(c, version, rc, out);
  return rc;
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
      // The upsert keys on the folded name, so a write to an existing value replaces its type and
      // data but keeps the spelling it was first stored with.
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
      // changes() is 0 both when the value and when its key is missing, so either case is 2.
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
  // Deleting a hive's root is 87. In the 32-bit view the redirected path is never empty, which is
  // why the native resolution is checked.
  if (plain.fold.empty()) return win::kInvalidParameter;
  connection* c = nullptr;
  if (uint32_t rc = acquire(h, false, c)) return rc;
  write_scope w(c);
  if (w.status()) return w.status();
  // Values go first, selected by the ids of the key and its subtree, while the key rows that
  // identify them still exist.
  blob lo = subtree_begin(kp.fold), hi = subtree_end(kp.fold);
  uint32_t rc;
  {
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
      // Only the key delete decides 2: when no key row matched, the subtree did not exist.
      rc = r != SQLITE_DONE ? s.error(r) : sqlite3_changes(c->db) == 0 ? win::kFileNotFound : win::kSuccess;
    }
  }
  return w.complete(rc);
}

namespace {
// parent is an index into the same vector, not a row id.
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
    while ((r = s.step()) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(s.get(), 0);
      int64_t parent = sqlite3_column_int64(s.get(), 1);
      size_t pi = 0;
      // The first row is the top key, so it has no parent in the result. Every later row's parent
      // must already be indexed, because paths sort parents first.
      if (!keys.empty()) {
        auto it = index.find(parent);
        if (it == index.end()) {
          report_damage(c->path);
          return win::kRegistryCorrupt;  // a key whose parent is missing
        }
        pi = it->second;
      }
      index[id] = keys.size();
      // The top key's name stays empty; only the names of the keys below it are read.
      keys.push_back({id, pi, keys.empty() ? std::u16string() : column_name(s.get(), 2), {}});
    }
    if (r != SQLITE_DONE) return s.error(r);
  }
  if (keys.empty()) {
    if (!kp.fold.empty()) return win::kFileNotFound;
    // A hive root without a row still yields one empty key with id -1, so callers always get
    // keys[0].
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
  // Values arrive grouped by key id and ordered by folded name within each key.
  while ((r = s.step()) == SQLITE_ROW) {
    auto it = index.find(sqlite3_column_int64(s.get(), 0));
    if (it == index.end()) continue;
    keys[it->second].values.push_back({column_name(s.get(), 1), column_value(s.get(), 2, 3)});
  }
  return r == SQLITE_DONE ? win::kSuccess : s.error(r);
}
}  // namespace

uint32_t copy_tree(hive src_hive, std::u16string_view src_key, hive dst_hive, std::u16string_view dst_key, view v) {
  key_path src, dst;
  if (uint32_t rc = resolve(src_hive, src_key, v, src)) return rc;
  if (uint32_t rc = resolve(dst_hive, dst_key, v, dst)) return rc;
  std::string src_path, dst_path;
  mode_t mode = 0;
  if (uint32_t rc = hive_database(src_hive, src_path, mode)) return rc;
  if (uint32_t rc = hive_database(dst_hive, dst_path, mode)) return rc;
  // Copying a key onto itself or into its own subtree is 87. The destination's folded path starts
  // with the source's and then either ends or continues with the separator bytes, so "a\b" under
  // "a" is refused while "ab" is not.
  if (src_hive == dst_hive && dst.fold.compare(0, src.fold.size(), src.fold) == 0 &&
      (dst.fold.size() == src.fold.size() || dst.fold.compare(src.fold.size(), 2, blob("\0\\", 2)) == 0))
    return win::kInvalidParameter;

  std::vector<raw_key> keys;
  connection* sc = nullptr;
  if (uint32_t rc = acquire(src_hive, false, sc)) return rc;
  // Across files, the source is read in its own snapshot before the destination's write
  // transaction starts. Within one file, the read happens inside that transaction on the
  // destination's connection, so the read and the writes see the same state.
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
  if (src_path == dst_path) rc = read_subtree(dc, src, keys);
  std::vector<int64_t> ids(keys.size());
  std::vector<blob> folds(keys.size());
  // keys[0] maps to the destination key, created together with its missing ancestors; each later
  // key is created under the already copied key that its parent index names.
  if (!rc) rc = ensure_key(dc, dst, ids[0]);
  if (!rc) folds[0] = dst.fold;
  for (size_t i = 0; !rc && i < keys.size(); ++i) {
    if (i > 0) rc = ensure_child(dc, dst_hive, ids[keys[i].parent], folds[keys[i].parent], keys[i].name, ids[i], folds[i]);
    for (size_t j = 0; !rc && j < keys[i].values.size(); ++j) {
      const auto& nv = keys[i].values[j];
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

namespace {
// Runs a listing statement over the children of a key, calling `row` for each row. The root of a
// hive always exists (empty while the hive has no database); any other key without a row is missing.
template <typename Row>
uint32_t list_children(hive h, std::u16string_view key, view v, stmt_id statement, Row&& row) {
  bool found = false;
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp, false)) return rc;
  const bool root = kp.fold.empty();
  connection* c = nullptr;
  uint32_t rc = acquire(h, false, c);
  if (rc == win::kFileNotFound && root) return win::kSuccess;
  if (rc) return rc;
  stmt_use s(c, statement, rc);
  if (rc) return rc;
  s.bind(1, static_cast<int64_t>(h));
  s.bind(2, kp.fold);
  int r;
  while ((r = s.step()) == SQLITE_ROW) {
    found = true;
    // The LEFT JOIN yields one row with NULL columns for a key without children, which marks the
    // key found but adds nothing.
    if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL) row(s.get());
  }
  if (r != SQLITE_DONE) return s.error(r);
  return found || root ? win::kSuccess : win::kFileNotFound;
}
}  // namespace

uint32_t enum_subkeys(hive h, std::u16string_view key, std::vector<std::u16string>& names, view v) {
  names.clear();
  return list_children(h, key, v, kEnumSubkeys, [&](sqlite3_stmt* row) { names.push_back(column_name(row, 0)); });
}

uint32_t enum_values(hive h, std::u16string_view key, std::vector<named_value>& values, view v) {
  values.clear();
  return list_children(h, key, v, kEnumValues, [&](sqlite3_stmt* row) {
    values.push_back({column_name(row, 0), column_value(row, 1, 2)});
  });
}

// ---------------------------------------------------------------------------------------------
// Transactions

transaction::transaction(hive h) {
  connection* c = nullptr;
  status_ = acquire(h, true, c);
  if (status_) {
    done_ = true;
    return;
  }
  // A transaction opened while the thread already has one becomes a savepoint in it; depth is
  // raised only once the statement has succeeded.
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
  // An uncommitted transaction rolls back; a depth above 1 means it is a savepoint inside an outer
  // transaction.
  auto* c = static_cast<connection*>(db_);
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
  if (status_) return status_;
  // A second commit, after either success or failure, is 87; a constructor failure is returned as
  // is above.
  if (done_) return win::kInvalidParameter;
  auto* c = static_cast<connection*>(db_);
  bool nested = c->depth > 1;
  uint32_t rc = run(c, nested ? kRelease : kCommit);
  // Only the outermost commit notifies the caches; a released savepoint commits nothing yet.
  if (!rc && !nested) note_commit(c);
  // A failed commit or release is undone, so that the outer transaction, if there is one, is left
  // without this work.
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

namespace detail {
uint32_t read_tree(hive h, std::u16string_view key, view v, std::vector<tree_key>& keys, std::u16string& mapped_key) {
  keys.clear();
  key_path kp;
  if (uint32_t rc = resolve(h, key, v, kp)) return rc;
  // mapped_key is the key after the view's redirection, with its levels joined by the separator.
  mapped_key.clear();
  for (auto n : kp.names) {
    if (!mapped_key.empty()) mapped_key.push_back(kSep);
    mapped_key.append(n);
  }
  connection* c = nullptr;
  uint32_t rc = acquire(h, false, c);
  // A hive root without a database reads as one empty key.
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
  for (size_t i = 1; i < raw.size(); ++i) children[raw[i].parent].push_back(i);
  std::vector<size_t> new_index(raw.size());
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    new_index[i] = keys.size();
    keys.push_back({std::move(raw[i].name), i == 0 ? 0 : new_index[raw[i].parent], std::move(raw[i].values)});
    auto& ch = children[i];
    // Children are sorted in descending order because the stack pops from the back, so the
    // smallest sibling is emitted first. new_index maps each raw index to its position in keys, so
    // each parent is referred to by its output position.
    std::sort(ch.begin(), ch.end(), [&](size_t a, size_t b) { return less_registry_nocase(raw[b].name, raw[a].name); });
    stack.insert(stack.end(), ch.begin(), ch.end());
  }
  return win::kSuccess;
}
}  // namespace detail

}  // namespace qmo::sys::reg
