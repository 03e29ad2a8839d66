/* The floor of a full dump: every readable mapping of process PID read with process_vm_readv (in
 * pieces of 4 MiB, as the core writer reads) and written into OUT, nothing else: no threads
 * stopped, no headers, no notes. With --sync the file is flushed to the disk at the end, as the
 * dumper flushes a dump before it gives it its name.
 *   vm_read_floor PID OUT [--sync] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && strcmp(argv[3], "--sync") == 0)) return 87;
  const int pid = atoi(argv[1]);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE* maps = fopen(path, "r");
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!maps || out < 0) return 2;
  const size_t chunk = 4u << 20;
  char* buf = malloc(chunk);
  char line[4096];
  off_t offset = 0;
  while (fgets(line, sizeof line, maps)) {
    unsigned long start, end;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
    if (strstr(line, "[vvar") || strstr(line, "[vsyscall]")) continue;
    for (unsigned long at = start; at < end;) {
      const size_t want = end - at < chunk ? end - at : chunk;
      struct iovec local = {buf, want}, remote = {(void*)at, want};
      const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (got <= 0) {
        at = (at & ~4095ul) + 4096;
        continue;
      }
      if (pwrite(out, buf, (size_t)got, offset) != got) return 3;
      offset += got;
      at += (unsigned long)got;
    }
  }
  if (argc == 4 && fsync(out) != 0) return 4;
  return close(out) == 0 ? 0 : 4;
}
