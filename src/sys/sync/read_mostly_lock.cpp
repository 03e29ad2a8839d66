#include "sys/sync/read_mostly_lock.h"

#include <thread>

namespace qmo::sys {

namespace {
// Threads take slots in turn, so the first threads of a process never share one; the number is kept
// for the thread's life and is the same for every lock.
size_t this_thread_slot(size_t slots) noexcept {
  static std::atomic<size_t> next{0};
  thread_local size_t t_slot = next.fetch_add(1, std::memory_order_relaxed);
  return t_slot % slots;
}
}  // namespace

size_t read_mostly_lock::lock_shared() noexcept {
  const size_t s = this_thread_slot(kSlots);
  for (;;) {
    // The count goes up before the writer flag is looked at, and the writer raises its flag before
    // it looks at the counts (both sequentially consistent): one of the two always sees the other.
    slots_[s].readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writing_.load(std::memory_order_seq_cst)) return s;
    slots_[s].readers.fetch_sub(1, std::memory_order_release);
    while (writing_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}

void read_mostly_lock::unlock_shared(size_t slot) noexcept {
  slots_[slot].readers.fetch_sub(1, std::memory_order_release);
}

void read_mostly_lock::lock() {
  writers_.lock();
  writing_.store(true, std::memory_order_seq_cst);
  for (slot& s : slots_)
    while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void read_mostly_lock::unlock() noexcept {
  writing_.store(false, std::memory_order_release);
  writers_.unlock();
}

}  // namespace qmo::sys
