/* Times the first basInitLibraryExt plus basFreeLibraryExt of a fresh process and prints the
 * microseconds. Run it many times (bench/init_bench.sh) for a distribution. */
#include <stdio.h>
#include <time.h>

#include "pelbase/pelbase.h"

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int main(void) {
  double start = now_us();
  int32_t rc = basInitLibraryExt(0);
  double mid = now_us();
  int32_t rc2 = basFreeLibraryExt(NULL);
  double end = now_us();
  if (rc != 0 || rc2 != 0) {
    fprintf(stderr, "init %d free %d\n", rc, rc2);
    return 1;
  }
  printf("%.1f %.1f\n", mid - start, end - mid);
  return 0;
}
