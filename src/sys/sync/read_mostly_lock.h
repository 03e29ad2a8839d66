// A reader-writer lock for data that many threads read at once and that changes rarely.
//
// A shared (reader) lock of std::shared_mutex, or a plain mutex, writes one word that every reader
// shares: two threads reading at the same time then pass that word's cache line between their
// processors on every read, and together they read slower than one alone. Here readers count
// themselves in one of several slots, each on its own cache line, and a thread keeps to its slot:
// readers on different threads touch no common line that anyone writes. The price is paid by
// writers, which wait until every slot is empty.
//
// Rules: not recursive (a thread that holds a shared lock must not ask for the exclusive lock, nor
// for a second shared lock while a writer may be waiting). Writers are served before new readers:
// a reader arriving while a writer waits or works waits for it. Waiting writers and readers yield
// their processor while they wait; both sides are meant to hold the lock briefly.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qmo::sys {

class read_mostly_lock {
 public:
  read_mostly_lock() noexcept = default;
  read_mostly_lock(const read_mostly_lock&) = delete;
  read_mostly_lock& operator=(const read_mostly_lock&) = delete;

  // Blocks while a writer holds or waits for the lock. Returns the slot to hand to unlock_shared.
  [[nodiscard]] size_t lock_shared() noexcept;
  void unlock_shared(size_t slot) noexcept;

  // Exclusive: waits for the readers inside to leave; new readers wait until unlock().
  void lock();
  void unlock() noexcept;

  // Holds a shared lock for a scope.
  class shared_guard {
   public:
    explicit shared_guard(read_mostly_lock& lock) noexcept : lock_(lock), slot_(lock.lock_shared()) {}
    ~shared_guard() { lock_.unlock_shared(slot_); }
    shared_guard(const shared_guard&) = delete;
    shared_guard& operator=(const shared_guard&) = delete;

   private:
    read_mostly_lock& lock_;
    size_t slot_;
  };

 private:
  static constexpr size_t kSlots = 16;
  struct alignas(64) slot {
    std::atomic<uint32_t> readers{0};
  };
  slot slots_[kSlots];
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writers_;
};

}  // namespace qmo::sys
