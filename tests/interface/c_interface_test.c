/* Uses the library the way a C host does: only the public headers and libpelbase.so.
 * Argument: a folder to use as the machine root (made afresh). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "include_all.h"

static int failures = 0;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static void make_folders(const char* path) {
  char buf[4096];
  snprintf(buf, sizeof buf, "%s", path);
  for (char* p = buf + 1; *p; ++p) {
    if (*p == '/') {
      *p = 0;
      mkdir(buf, 0755);
      *p = '/';
    }
  }
  mkdir(buf, 0755);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char cmd[4200];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", argv[1]);
  if (system(cmd) != 0) return 2;
  make_folders(argv[1]);
  setenv("PELBASE_ROOT", argv[1], 1);

  char program[4096], data[4096];
  snprintf(program, sizeof program, "%s/opt/Norve Software/Norve", argv[1]);
  snprintf(data, sizeof data, "%s/var/lib/Norve Software/Norve", argv[1]);
  make_folders(program);

  /* The data folder is missing: -1, and nothing stays initialised. */
  CHECK(basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER) == -1);
  CHECK(basGetComputerName()[0] == 0);

  make_folders(data);
  /* A first initialisation again (the failed one left the count at 0): it reads the computer name. */
  CHECK(basInitLibraryExt(0) == 0);
  CHECK(basGetComputerName()[0] != 0);
  CHECK(basInitLibrary(true) == 0); /* nested */
  CHECK(basFreeLibraryExt(NULL) == 0);
  CHECK(basFreeLibrary() == 0);

  on_norve_dll_unload();
  if (failures == 0) printf("C interface: all checks passed\n");
  return failures ? 1 : 0;
}
