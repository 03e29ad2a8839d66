#include "sys/crash/crash_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace qmo::sys {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Large enough for the dump path under the sanitizers, whose frames are several times larger.
constexpr size_t kAltStackSize = 256 * 1024;

constinit std::atomic<crash_callback> g_callback{nullptr};
constinit std::atomic<bool> g_installed{false};
constinit struct sigaction g_previous[kSignalCount] = {};
// The thread in the handler (0: none).
constinit std::atomic<int> g_owner{0};
constinit crash_context g_context{};

int index_of(int sig) noexcept {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return static_cast<int>(i);
  return -1;
}

int current_tid() noexcept { return static_cast<int>(syscall(SYS_gettid)); }

void sleep_a_little() noexcept {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

void set_default_action(int sig) noexcept {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

// Ends the signal's journey in the default action: the disposition goes back to the default and
// the signal is raised again for this thread; it arrives as soon as the handler returns (a fault
// would also recur when the instruction runs again).
void finish_with_default(int sig) noexcept {
  set_default_action(sig);
  syscall(SYS_tgkill, getpid(), current_tid(), sig);
}

void on_crash_signal(int sig, siginfo_t* info, void* uc) {
  const int saved_errno = errno;
  const int self = current_tid();
  // One thread at a time; the same thread again means the handler itself crashed.
  int expected = 0;
  while (!g_owner.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      finish_with_default(sig);
      errno = saved_errno;
      return;
    }
    expected = 0;
    sleep_a_little();
  }
  if (crash_callback cb = g_callback.load()) {
    capture_signal_context(g_context, sig, info, uc);
    cb(g_context);
  }
  const int i = index_of(sig);
  const struct sigaction previous = i >= 0 ? g_previous[i] : (struct sigaction){};
  g_owner.store(0);
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, uc);
  } else if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  } else {
    finish_with_default(sig);
  }
  errno = saved_errno;
}

// The alternate stack of a thread, released when the thread ends.
struct alt_stack {
  void* base = nullptr;
  ~alt_stack() {
    if (!base) return;
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(base) + 4096) sigaltstack(&off, nullptr);
    munmap(base, kAltStackSize + 4096);
  }
};
thread_local alt_stack t_alt_stack;

}  // namespace

uint32_t prepare_thread_for_crashes() noexcept {
  if (t_alt_stack.base) return 0;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 0;
  // A guard page below the stack, so that an overflow of the handler itself faults cleanly.
  void* p = mmap(nullptr, kAltStackSize + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 8;
  mprotect(p, 4096, PROT_NONE);
  stack_t s;
  memset(&s, 0, sizeof s);
  s.ss_sp = static_cast<char*>(p) + 4096;
  s.ss_size = kAltStackSize;
  if (sigaltstack(&s, nullptr) != 0) {
    munmap(p, kAltStackSize + 4096);
    return 8;
  }
  t_alt_stack.base = p;
  return 0;
}

uint32_t install_crash_signals(crash_callback callback) noexcept {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return 1247;
  g_callback.store(callback);
  (void)prepare_thread_for_crashes();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = &on_crash_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (sigaction(kSignals[i], &sa, &g_previous[i]) != 0) {
      const int err = errno;
      for (size_t k = 0; k < i; ++k) sigaction(kSignals[k], &g_previous[k], nullptr);
      g_callback.store(nullptr);
      g_installed.store(false);
      return err == EINVAL ? 87 : 5;
    }
  }
  return 0;
}

bool uninstall_crash_signals() noexcept {
  if (!g_installed.load()) return false;
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction current;
    if (sigaction(kSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == &on_crash_signal)
      sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  // A handler that runs right now finishes with the callback it loaded.
  g_callback.store(nullptr);
  g_installed.store(false);
  return true;
}

bool crash_signals_installed() noexcept { return g_installed.load(); }

void arm_crash_watchdog(unsigned seconds) noexcept {
  set_default_action(SIGALRM);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(seconds);
}

bool signal_inherited_event(int fd) noexcept {
  char link[64], target[64];
  const char prefix[] = "/proc/self/fd/";
  size_t at = 0;
  for (; prefix[at]; ++at) link[at] = prefix[at];
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) link[at++] = digits[--n];
  link[at] = 0;
  const ssize_t len = readlink(link, target, sizeof target - 1);
  if (len <= 0) return false;
  target[len] = 0;
  if (strcmp(target, "anon_inode:[eventfd]") != 0) return false;
  const uint64_t one = 1;
  return write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

void wait_forever() noexcept {
  while (true) pause();
}

void end_process_by_signal(int signal) noexcept {
  if (signal > 0 && signal < NSIG && signal != SIGKILL && signal != SIGSTOP) {
    set_default_action(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    syscall(SYS_tgkill, getpid(), current_tid(), signal);
    // A signal whose default action does not end the process (none of the crash signals) ends here.
  }
  _exit(128 + (signal > 0 && signal < 128 ? signal : 0));
}

bool system_shutting_down(const char* root) noexcept {
  static const char* const kMarkers[] = {"/run/nologin", "/run/systemd/shutdown/scheduled"};
  for (const char* marker : kMarkers) {
    char path[4200];
    size_t at = 0;
    for (const char* p = root; p && *p && at + 1 < sizeof path; ++p) path[at++] = *p;
    for (const char* p = marker; *p && at + 1 < sizeof path; ++p) path[at++] = *p;
    path[at] = 0;
    if (faccessat(AT_FDCWD, path, F_OK, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

const char* crash_signal_name(int signal) noexcept {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

}  // namespace qmo::sys
