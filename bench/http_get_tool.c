/* basHttpGet of one URL into one file, for the download benchmark: prints the status and exits 0
 * only when the call returned 0. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include "pelbase/net.h"

static char16_t* widen(const char* text) {
  size_t n = strlen(text);
  char16_t* out = calloc(n + 1, sizeof(char16_t));
  for (size_t i = 0; out && i < n; ++i) out[i] = (unsigned char)text[i]; /* ASCII URLs and paths */
  return out;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: http_get_tool URL FILE\n");
    return 2;
  }
  char16_t* url = widen(argv[1]);
  char16_t* path = widen(argv[2]);
  uint32_t status = 0;
  const int32_t rc = basHttpGet(url, path, &status);
  printf("%d %u\n", rc, status);
  free(url);
  free(path);
  return rc == 0 ? 0 : 1;
}
