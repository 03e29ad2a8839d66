/* A C host of libpelbase.so that tells which of libcurl and FreeType are mapped in its process
 * after starting the library and after its first download. Arguments: URL and target file (ASCII);
 * PELBASE_ROOT names an installation. Prints "<stage> curl=<0|1> freetype=<0|1>" per stage, the
 * download's result, and exits 0 when every call it made succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelbase/net.h"
#include "pelbase/pelbase.h"

static int mapped(const char* name) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return -1;
  char line[4096];
  int found = 0;
  while (!found && fgets(line, sizeof line, maps)) found = strstr(line, name) != NULL;
  fclose(maps);
  return found;
}

static void report(const char* stage) {
  printf("%s curl=%d freetype=%d\n", stage, mapped("/libcurl"), mapped("/libfreetype"));
}

static char16_t* wide(const char* text) {
  size_t n = strlen(text);
  char16_t* out = calloc(n + 1, sizeof *out);
  if (!out) exit(3);
  for (size_t i = 0; i < n; ++i) out[i] = (unsigned char)text[i];
  return out;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  report("loaded");
  const int32_t init = basInitLibraryExt(0);
  report("started");
  char16_t* url = wide(argv[1]);
  char16_t* path = wide(argv[2]);
  uint32_t status = 0;
  const int32_t got = basHttpGet(url, path, &status);
  report("downloaded");
  printf("download %d status %u\n", got, status);
  free(url);
  free(path);
  const int32_t freed = basFreeLibraryExt(NULL);
  return init == 0 && got == 0 && freed == 0 ? 0 : 1;
}
