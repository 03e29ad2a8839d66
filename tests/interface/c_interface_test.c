/* Uses the library the way a C host does: only the public headers and libpelbase.so.
 * Arguments: a folder to use as the machine root (made afresh) and the pelbase host, which installs
 * the product there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include_all.h"

static int failures = 0;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char cmd[8400];
  snprintf(cmd, sizeof cmd, "rm -rf '%s' && '%s' setup --root '%s' >/dev/null", argv[1], argv[2], argv[1]);
  if (system(cmd) != 0) return 2;
  setenv("PELBASE_ROOT", argv[1], 1);

  char data[4096];
  snprintf(data, sizeof data, "%s/var/lib/Norve Software/Norve", argv[1]);
  snprintf(cmd, sizeof cmd, "mv '%s' '%s.away'", data, data);
  if (system(cmd) != 0) return 2;

  /* The data folder is missing: -1, and nothing stays initialised. */
  CHECK(basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER) == -1);
  CHECK(basGetComputerName()[0] == 0);

  snprintf(cmd, sizeof cmd, "mv '%s.away' '%s'", data, data);
  if (system(cmd) != 0) return 2;
  /* A first initialisation again (the failed one left the count at 0): it reads the computer name. */
  CHECK(basInitLibraryExt(0) == 0);
  CHECK(basGetComputerName()[0] != 0);
  CHECK(basInitLibrary(true) == 0); /* nested */
  /* Support: this program carries no job description, so the subsystem cannot start. */
  {
    static const char16_t package[] = {'p', '.', 'z', 'i', 'p', 0};
    CHECK(basGenerateReportFile(package, PB_SUPPORT_LOGS, 0, NULL) == 21);
    CHECK(basInitSupport() != 0);
    CHECK(basCleanSupport() == 21);
    CHECK(basUploadSupportPackage(package, NULL) == 120);
    CHECK(basUploadSupportFiles(NULL, NULL) == 120);
    CHECK(basTerminateSupport() == 0);
  }
  CHECK(basFreeLibraryExt(NULL) == 0);
  CHECK(basFreeLibrary() == 0);

  on_norve_dll_unload();
  if (failures == 0) printf("C interface: all checks passed\n");
  return failures ? 1 : 0;
}
