/* The floor under the first initialisation in a fresh process: what any initialisation pays that
 * reads one value from the config store and loads the three sibling modules it needs (module loader,
 * log, settings), with nothing of the library's own work around it. The same SQLite calls as the
 * store's connection open and one read of a value; the modules opened as the module holders open
 * them. Prints the microseconds of both. Run by bench/init_bench.sh beside init_tool. */
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "pelbase/pelbase.h"

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, NULL, NULL, NULL); }

static int step_one(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = NULL;
  int r = sqlite3_prepare_v2(db, sql, -1, &s, NULL);
  if (r == SQLITE_OK) r = sqlite3_step(s);
  sqlite3_finalize(s);
  return r == SQLITE_ROW || r == SQLITE_DONE ? 0 : r;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: init_floor_tool DATABASE MODULE_FOLDER\n");
    return 2;
  }
  /* Linked like a program of the suite, so the libraries such a program has loaded before its first
   * initialisation are loaded here too: the modules find them in place. */
  int32_t (*volatile keep)(uint32_t) = basInitLibraryExt;
  (void)keep;
  const double start = now_us();
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, NULL, 0, 0);
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) return 1;
  int persist = 1;
  int bad = exec(db, "PRAGMA synchronous=FULL");
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  bad |= exec(db, "PRAGMA journal_size_limit=1048576");
  bad |= step_one(db, "PRAGMA application_id");
  bad |= step_one(db, "SELECT count(*) FROM sqlite_master");
  sqlite3_stmt* s = NULL;
  if (sqlite3_prepare_v2(db, "SELECT v.type,v.data FROM keys k JOIN vals v ON v.key=k.id WHERE k.hive=?1 AND "
                             "k.path=?2 AND v.fold=?3", -1, &s, NULL) != SQLITE_OK)
    return 1;
  sqlite3_bind_int64(s, 1, 2);
  sqlite3_bind_blob(s, 2, "s\0o\0f\0t\0w\0a\0r\0e\0", 16, SQLITE_STATIC);
  sqlite3_bind_blob(s, 3, "p\0a\0t\0h\0", 8, SQLITE_STATIC);
  const int r = sqlite3_step(s);
  sqlite3_finalize(s);
  if (bad || (r != SQLITE_ROW && r != SQLITE_DONE)) return 1;
  const double store = now_us();

  static const char* const modules[] = {"dll_loader.so", "log.so", "qmoProperty.so"};
  for (size_t i = 0; i < sizeof modules / sizeof modules[0]; ++i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", argv[2], modules[i]);
    if (!dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
      fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
  }
  const double end = now_us();
  printf("%.1f %.1f\n", store - start, end - store);
  sqlite3_close(db);
  return 0;
}
