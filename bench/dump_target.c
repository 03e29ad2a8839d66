/* The process the dump benchmark dumps: SIZE MiB (default 300) of heap, every page written with a
 * pattern so that nothing is a shared zero page, two further threads, then it waits to be killed. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* idle(void* arg) {
  for (;;) pause();
  return arg;
}

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? strtoul(argv[1], NULL, 10) : 300;
  const size_t size = mib << 20;
  unsigned char* p = malloc(size);
  if (!p) return 1;
  for (size_t i = 0; i < size; i += 64) p[i] = (unsigned char)(i >> 6);
  pthread_t t1, t2;
  pthread_create(&t1, NULL, idle, NULL);
  pthread_create(&t2, NULL, idle, NULL);
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
