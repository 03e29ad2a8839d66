#include "sys/process/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include "sys/crash/crash_signals.h"
#include "sys/core/errors.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

struct thread_handle {
  thread_fn fn = nullptr;
  void* context = nullptr;
  thread_priority priority = thread_priority::normal;
  std::atomic<uint32_t> done{0};  // futex word: 1 once fn returned
  std::atomic<uint32_t> exit_code{259};
  std::atomic<bool> stop{false};
  std::atomic<int> references{2};  // the handle and the thread
};

namespace {

constexpr uint32_t kStillActive = 259;
thread_local thread_handle* t_current = nullptr;

void unref(thread_handle* t) noexcept {
  if (t->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

void* thread_main(void* arg) {
  auto* t = static_cast<thread_handle*>(arg);
  t_current = t;
  // The library's threads can have their crashes handled even when a stack overflow caused them.
  (void)prepare_thread_for_crashes();
  if (t->priority == thread_priority::highest_normal) {
    // Lower nice values need CAP_SYS_NICE; without it the thread keeps the normal priority.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -2);
  } else {
    // A Linux thread inherits its creator's nice value, so a thread started from a raised thread
    // would run raised too. Normal is what the process's main thread runs at.
    errno = 0;
    const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno == 0 && getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) != process_nice) {
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), process_nice);
    }
  }
  const uint32_t code = t->fn(t->context);
  t_current = nullptr;
  t->exit_code.store(code, std::memory_order_release);
  t->done.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&t->done), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  unref(t);
  return nullptr;
}

}  // namespace

uint32_t start_thread(thread_fn fn, void* context, thread_priority priority, thread_handle** out) {
  if (!out) return win::kInvalidParameter;
  *out = nullptr;
  if (!fn) return win::kInvalidParameter;
  auto* t = new (std::nothrow) thread_handle;
  if (!t) return win::kNotEnoughMemory;
  t->fn = fn;
  t->context = context;
  t->priority = priority;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached: the handle's wait is on the exit flag, so nobody joins and a let-go thread leaks nothing.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, thread_main, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return rc == EAGAIN ? win::kNotEnoughMemory : win_error_from_errno(rc);
  }
  *out = t;
  return win::kSuccess;
}

bool wait_thread(thread_handle* thread, int64_t timeout_ms) noexcept {
  if (!thread) return true;
  timespec deadline{};
  if (timeout_ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    deadline.tv_nsec += static_cast<long>((timeout_ms % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  while (thread->done.load(std::memory_order_acquire) == 0) {
    timespec left{};
    if (timeout_ms >= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns <= 0) return false;
      left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
      left.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&thread->done), FUTEX_WAIT_PRIVATE, 0,
            timeout_ms >= 0 ? &left : nullptr, nullptr, 0);
  }
  return true;
}

uint32_t thread_exit_code(const thread_handle* thread) noexcept {
  if (!thread || thread->done.load(std::memory_order_acquire) == 0) return kStillActive;
  return thread->exit_code.load(std::memory_order_acquire);
}

void request_stop(thread_handle* thread) noexcept {
  if (thread) thread->stop.store(true, std::memory_order_release);
}

bool stop_requested() noexcept { return t_current && t_current->stop.load(std::memory_order_acquire); }

void close_thread(thread_handle* thread) noexcept {
  if (thread) unref(thread);
}

int current_thread_id() noexcept { return static_cast<int>(syscall(SYS_gettid)); }
int current_process_id() noexcept { return static_cast<int>(getpid()); }

void sleep_ms(uint32_t milliseconds) noexcept {
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace qmo::sys
