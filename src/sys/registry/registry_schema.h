// Internal: the layout of a config store database and every statement the store runs on it.
//
// Table keys holds one row per key (its folded path, its parent's id, its stored spelling); table vals
// holds one row per value (its key's id, folded name, stored spelling, type and data). A file whose
// application id is not kApplicationId is not ours and is never written to.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qmo::sys::reg::detail {

inline constexpr int32_t kApplicationId = 0x51524547;  // identifies our databases among SQLite files
inline constexpr int kSchemaVersion = 1;

// The statements a connection prepares once and keeps; kSql holds their text in this order.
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

inline constexpr const char* kSql[kStmtCount] = {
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

inline constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, hive INTEGER NOT NULL, path BLOB NOT NULL,"
    " parent INTEGER NOT NULL, name BLOB NOT NULL, UNIQUE(hive,path));"
    "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key,fold)) WITHOUT ROWID;";

}  // namespace qmo::sys::reg::detail
