// Threads of the library that another thread can wait for with a time limit and then let go.
//
// A thread runs fn(context) and ends with the 32-bit exit code that fn returns. The handle and the
// running thread share one small state, freed by whichever of the two lets go last, so closing the
// handle of a running thread is safe: the thread goes on and cleans up after itself.
//
// Linux offers no safe way to end one thread of a process from outside (cancelling a thread that runs
// C++ code or holds locks can leave the process broken), so a thread that does not end in time is
// never killed here: stop_thread asks it to stop (stop_requested turns true), waits, and when the time
// is up lets it go and reports 1460.
#pragma once
#include <cstdint>

namespace qmo::sys {

struct thread_handle;

using thread_fn = uint32_t (*)(void* context);

enum class thread_priority {
  normal,
  // The highest priority that ordinary programs have. Raising a thread above the others needs
  // CAP_SYS_NICE on Linux; without it the thread runs at normal priority.
  highest_normal,
};

// Starts a thread. 0 and *out, or the system error (*out is then null).
[[nodiscard]] uint32_t start_thread(thread_fn fn, void* context, thread_priority priority, thread_handle** out);

// Waits up to timeout_ms (negative: without limit) for the thread to end: true when it ended.
[[nodiscard]] bool wait_thread(thread_handle* thread, int64_t timeout_ms) noexcept;

// The exit code of a thread that ended (259 while it still runs).
[[nodiscard]] uint32_t thread_exit_code(const thread_handle* thread) noexcept;

// Sets the stop request that the thread may poll through stop_requested.
void request_stop(thread_handle* thread) noexcept;
// True when a stop was requested for the calling thread (false on threads not started here).
[[nodiscard]] bool stop_requested() noexcept;

// Releases the handle; a thread still running goes on without it.
void close_thread(thread_handle* thread) noexcept;

// The kernel's ids of the calling thread and of this process.
[[nodiscard]] int current_thread_id() noexcept;
[[nodiscard]] int current_process_id() noexcept;

// Sleeps the calling thread.
void sleep_ms(uint32_t milliseconds) noexcept;

}  // namespace qmo::sys
