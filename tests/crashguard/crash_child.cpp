// A small program that installs the crash guard and crashes in the way its first argument names:
//
//   crashguard_child MODE DUMP_FOLDER [FLAGS [DUMPER]]
//
// MODE: segv, bus, ill, fpe, abrt, trap, sys (the crash signals), thread (a SIGSEGV on a second
// thread while two more wait), callback-crash (the after-crash callback crashes too), exit (no
// crash: installs, prints the install result and ends), wait (installs, prints the result, then
// waits for a line on standard input before crashing with SIGSEGV), later (CrashLater(20)),
// fork-segv (a forked child crashes with SIGSEGV after printing "child PID"; the parent waits for it
// and ends with 128 + its signal), overflow (the main thread's stack overflows), thread-overflow
// (a thread started with pthread_create, which calls the crash guard once, overflows its stack),
// vectors (SIGSEGV with a known pattern in the vector registers, see crash_with_vectors).
// FLAGS: the installation flags (default 0x101). The install result is printed as "install N".
// DUMPER (optional, after FLAGS): the dumper path to set after installation.
//
// The crashing functions keep their names in the dump's stack: they are not inlined.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/text.h"
#include "crashguard/crash_guard.h"
#include "sys/process/thread.h"

using qmo::crashguard::crash_guard_module;

namespace {

volatile int g_zero = 0;

// The undefined-behaviour checks would stop a null store or a division by zero before the CPU
// faults; these functions are meant to fault.
// A null the optimiser cannot see: a store through a literal null is undefined behaviour, which an
// optimised build may drop, and the function would return instead of crashing.
int* volatile g_null = nullptr;

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void crash_by_segv() {
  *static_cast<volatile int*>(g_null) = 1;
}

extern "C" __attribute__((noinline)) void crash_by_bus() {
  // Reading a page of a mapping beyond the end of its (empty) file.
  char name[] = "/tmp/crashguard_busXXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  (void)p[0];
}

extern "C" __attribute__((noinline)) void crash_by_ill() { __builtin_trap(); }

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void crash_by_fpe() {
  volatile int a = 1;
  volatile int b = a / g_zero;
  (void)b;
}

extern "C" __attribute__((noinline)) void crash_by_abrt() { abort(); }

extern "C" __attribute__((noinline)) void crash_by_trap() { __asm__ volatile("int3"); }

// The empty statements after the calls keep these frames in an optimised build, where a call in
// tail position would become a jump and the function would vanish from the stack.
extern "C" __attribute__((noinline)) void crash_by_sys() {
  raise(SIGSYS);
  __asm__ volatile("" ::: "memory");
}

// Each frame holds a buffer the compiler cannot drop, and the call is no tail call.
extern "C" __attribute__((noinline)) int recurse_deeply(int depth) {
  if (depth < 0) return 0;  // never: the stack ends first
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  const int below = recurse_deeply(depth + 1);
  // The frame is used after the call, so no optimiser turns the recursion into a loop.
  __asm__ volatile("" : : "r"(frame) : "memory");
  return below + frame[0];
}

extern "C" __attribute__((noinline)) void waiting_thread(int seconds) {
  sleep(static_cast<unsigned>(seconds));
  __asm__ volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void crash_on_worker_thread() {
  std::thread a(waiting_thread, 30), b(waiting_thread, 30);
  std::thread crasher([] { crash_by_segv(); });
  crasher.join();
  a.join();
  b.join();
}

// The vector registers hold a known pattern at the fault: bytes 1 to 64 in zmm0 and zmm16 where the
// processor has AVX-512, else bytes 1 to 32 in ymm0.
alignas(64) unsigned char g_pattern[64];

extern "C" __attribute__((noinline, target("avx512f"))) void crash_with_zmm() {
  __asm__ volatile(
      "vmovdqu64 (%0), %%zmm0\n\t"
      "vmovdqu64 (%0), %%zmm16\n\t"
      "movl $1, (%1)" ::"r"(g_pattern),
      "r"(g_null)
      : "memory", "xmm0", "xmm16");
}

extern "C" __attribute__((noinline, target("avx"))) void crash_with_ymm() {
  __asm__ volatile(
      "vmovdqu (%0), %%ymm0\n\t"
      "movl $1, (%1)" ::"r"(g_pattern),
      "r"(g_null)
      : "memory", "xmm0");
}

void crash_with_vectors() {
  for (int i = 0; i < 64; ++i) g_pattern[i] = static_cast<unsigned char>(i + 1);
  if (__builtin_cpu_supports("avx512f")) crash_with_zmm();
  if (__builtin_cpu_supports("avx")) crash_with_ymm();
  crash_by_segv();
}

// A thread of the program's own, started without the library: its first call of the crash guard
// gives it the alternate stack that an overflow needs.
extern "C" void* overflowing_thread(void*) {
  (void)crash_guard_module().ControlWatcher(false, 0);
  recurse_deeply(0);
  return nullptr;
}

extern "C" __attribute__((noinline)) void overflow_on_own_thread() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, overflowing_thread, nullptr) != 0) return;
  pthread_join(thread, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 87;
  const std::string mode = argv[1];
  const uint32_t flags = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)) : 0x101u;
  auto& guard = crash_guard_module();
  const int32_t rc = guard.InstallSimple(qmo::to_wide(argv[2]), flags, 3);
  if (argc > 4) guard.SetDumperPath(qmo::to_wide(argv[4]));
  std::printf("install %d\n", static_cast<int>(rc));
  std::fflush(stdout);
  if (mode == "exit") return 0;
  if (mode == "wait") {
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 3;
    crash_by_segv();
  }
  if (mode == "callback-crash") {
    static auto connection = guard.OnCrash([] { crash_by_segv(); });
    crash_by_abrt();
  }
  if (mode == "fork-segv") {
    const pid_t child = fork();
    if (child == 0) {
      std::printf("child %d\n", static_cast<int>(getpid()));
      std::fflush(stdout);
      crash_by_segv();
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 3;
  }
  if (mode == "overflow") return recurse_deeply(0);
  if (mode == "thread-overflow") overflow_on_own_thread();
  if (mode == "vectors") crash_with_vectors();
  if (mode == "segv") crash_by_segv();
  if (mode == "bus") crash_by_bus();
  if (mode == "ill") crash_by_ill();
  if (mode == "fpe") crash_by_fpe();
  if (mode == "abrt") crash_by_abrt();
  if (mode == "trap") crash_by_trap();
  if (mode == "sys") crash_by_sys();
  if (mode == "thread") crash_on_worker_thread();
  if (mode == "later") {
    qmo::sys::close_thread(guard.CrashLater(20));
    waiting_thread(30);
  }
  return 2;
}
