#include "sys/crash/dump_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

extern char** environ;

namespace qmo::sys {

namespace {

constinit std::atomic<int> g_resident_tracer{0};

int raw_fork() noexcept {
  // Not fork(): its at-fork handlers (malloc's among them) take locks that a crashing process may
  // hold.
  return static_cast<int>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

void allow_tracer(int pid) noexcept {
#ifdef PR_SET_PTRACER
  // Fails harmlessly (EINVAL) where no Yama module restricts tracing.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
#else
  (void)pid;
#endif
}

void restore_tracer() noexcept { allow_tracer(g_resident_tracer.load()); }

// Names the child as this process's tracer, then lets it start (it waits on `go`).
void release_child(int child, int go_write_end) noexcept;

bool read_exact(int fd, void* buf, size_t size) noexcept {
  char* p = static_cast<char*>(buf);
  while (size) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void write_exact(int fd, const void* buf, size_t size) noexcept {
  const char* p = static_cast<const char*>(buf);
  while (size) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Waits for the child; a process that ignores SIGCHLD loses the exit status to the kernel, so the
// disposition is made the default for the time of the wait.
bool wait_child(int child, int& status) noexcept {
  struct sigaction old;
  bool changed = false;
  if (sigaction(SIGCHLD, nullptr, &old) == 0 && (old.sa_handler == SIG_IGN || (old.sa_flags & SA_NOCLDWAIT))) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    changed = sigaction(SIGCHLD, &dfl, nullptr) == 0;
  }
  int rc;
  while ((rc = static_cast<int>(waitpid(child, &status, __WALL))) < 0 && errno == EINTR) {
  }
  if (changed) sigaction(SIGCHLD, &old, nullptr);
  return rc == child;
}

// Closes every descriptor above standard error in the child before exec.
void close_extra_descriptors(int keep) noexcept {
#ifdef SYS_close_range
  if (keep < 0) {
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
  } else {
    if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    if (syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
  }
#endif
  rlimit lim;
  const int top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = 3; fd < top; ++fd)
    if (fd != keep) close(fd);
}

void reset_child_signals() noexcept {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void release_child(int child, int go_write_end) noexcept {
  allow_tracer(child);
  write_exact(go_write_end, "g", 1);
  close(go_write_end);
}

void copy_into(char* dst, size_t cap, const char* src) noexcept {
  size_t i = 0;
  for (; src[i] && i + 1 < cap; ++i) dst[i] = src[i];
  dst[i] = 0;
}

}  // namespace

size_t format_unsigned(char* out, size_t capacity, uint64_t value) noexcept {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  size_t i = 0;
  while (n && i + 1 < capacity) out[i++] = digits[--n];
  out[i] = 0;
  return i;
}

uint64_t now_file_time() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 + 116444736000000000ull;
}

void format_dumper_numbers(dumper_command& c, const crash_context* context, bool full, bool handle_data) noexcept {
  format_unsigned(c.pid, sizeof c.pid, static_cast<uint64_t>(getpid()));
  const uint64_t address = reinterpret_cast<uint64_t>(context);
  c.exception_ptr[0] = '0';
  c.exception_ptr[1] = 'x';
  for (int i = 0; i < 16; ++i) c.exception_ptr[2 + i] = "0123456789abcdef"[(address >> (60 - 4 * i)) & 0xf];
  c.exception_ptr[18] = 0;
  format_unsigned(c.thread_id, sizeof c.thread_id, static_cast<uint64_t>(syscall(SYS_gettid)));
  copy_into(c.dump_level, sizeof c.dump_level, full ? "1" : "0");
  copy_into(c.handle_data, sizeof c.handle_data, handle_data ? "1" : "0");
  const char* v[] = {c.program,      "--pid",     c.pid,         "--exception_ptr", c.exception_ptr,
                     "--thread_id",  c.thread_id, "--dump_level", c.dump_level,     "--handle_data",
                     c.handle_data,  "--dump_file", c.dump_file,  "--comment",        c.comment,
                     nullptr};
  for (size_t i = 0; i < sizeof v / sizeof v[0]; ++i) c.argv[i] = v[i];
}

dumper_outcome run_dumper(const dumper_command& command) noexcept {
  dumper_outcome out;
  // The child waits on `go` until its parent has named it as tracer, and reports a failed exec
  // through `report` (closed on exec, so end-of-file means the program runs).
  int go[2], report[2];
  if (pipe2(go, O_CLOEXEC) != 0) {
    out.start_error = 8;
    return out;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(go[0]);
    close(go[1]);
    out.start_error = 8;
    return out;
  }
  const int child = raw_fork();
  if (child == 0) {
    close(go[1]);
    close(report[0]);
    char byte;
    (void)read_exact(go[0], &byte, 1);
    close(go[0]);
    reset_child_signals();
    close_extra_descriptors(report[1]);
    execve(command.program, const_cast<char* const*>(command.argv), environ);
    const int err = errno;
    write_exact(report[1], &err, sizeof err);
    _exit(127);
  }
  close(go[0]);
  close(report[1]);
  if (child < 0) {
    close(go[1]);
    close(report[0]);
    out.start_error = 8;
    return out;
  }
  release_child(child, go[1]);
  int err = 0;
  const bool exec_failed = read_exact(report[0], &err, sizeof err);
  close(report[0]);
  int status = 0;
  const bool waited = wait_child(child, status);
  restore_tracer();
  if (exec_failed) {
    out.start_error = err == ENOENT ? 2 : err == ENOTDIR ? 3 : err == EACCES || err == EPERM ? 5 : err == ENOEXEC ? 193 : 1359;
    return out;
  }
  if (waited && WIFEXITED(status)) {
    out.exit_known = true;
    out.exit_code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (waited && WIFSIGNALED(status)) {
    out.exit_known = true;
    out.exit_code = 128 + static_cast<uint32_t>(WTERMSIG(status));
  }
  return out;
}

uint32_t dump_in_process(const char* path, const crash_context* context, bool full, bool handle_data,
                         const char* comment, size_t comment_size) noexcept {
  // The dump is written under a temporary name and takes its own only when complete, so that no
  // reader ever takes a half-written dump for a whole one. It holds process memory: owner only.
  if (access(path, F_OK) == 0) return 80;
  char temporary[4200];
  size_t at = 0;
  for (; path[at] && at + 16 < sizeof temporary; ++at) temporary[at] = path[at];
  if (path[at]) return 5;
  const char suffix[] = ".partial";
  for (size_t i = 0; i < sizeof suffix; ++i) temporary[at + i] = suffix[i];
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? 80 : 5;
  int go[2], report[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    close(fd);
    unlink(temporary);
    return 8;
  }
  const int parent = getpid();
  const int child = raw_fork();
  if (child == 0) {
    close(go[1]);
    close(report[0]);
    char byte;
    (void)read_exact(go[0], &byte, 1);
    // The child is a copy of this process taken at the moment of the crash: `context` and the
    // comment are readable here as they are. The memory of the dump is read from the parent.
    core_request request;
    request.pid = parent;
    request.crash = context;
    request.crash_thread = context ? context->thread_id : static_cast<int>(0);
    request.full = full;
    request.handle_data = handle_data;
    request.comment = comment;
    request.comment_size = comment_size;
    uint32_t rc = write_core(request, fd);
    if (rc == 0 && fsync(fd) != 0) rc = 29;
    write_exact(report[1], &rc, sizeof rc);
    _exit(rc == 0 ? 0 : 1);
  }
  close(go[0]);
  close(report[1]);
  if (child < 0) {
    close(go[1]);
    close(report[0]);
    close(fd);
    unlink(temporary);
    return 8;
  }
  release_child(child, go[1]);
  uint32_t rc = 6;
  const bool reported = read_exact(report[0], &rc, sizeof rc);
  close(report[0]);
  int status = 0;
  (void)wait_child(child, status);
  restore_tracer();
  const bool ok = reported && rc == 0;
  if (close(fd) != 0 || !ok) {
    unlink(temporary);
    return 6;
  }
  // Never over a file that appeared meanwhile.
  if (syscall(SYS_renameat2, AT_FDCWD, temporary, AT_FDCWD, path, 1u /* RENAME_NOREPLACE */) != 0) {
    unlink(temporary);
    return errno == EEXIST ? 80 : 6;
  }
  return 0;
}

void set_resident_tracer(int pid) noexcept {
  g_resident_tracer.store(pid);
  allow_tracer(pid);
}

}  // namespace qmo::sys
