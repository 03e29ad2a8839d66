#include "notify/notify_sender.h"

#include <atomic>
#include <string>

#include "base/text.h"
#include "notify/notify_internal.h"
#include "notify/notify_state.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "sys/core/win_codes.h"

namespace qmo::notify {

namespace {

namespace win = sys::win;

constexpr uint32_t kSenderLockFirst = 0x20075;
constexpr uint32_t kSenderLockSecond = 1;

std::atomic<uint32_t> g_send_pause_ms{16};

// The sender lock of the machine root, opened once per process and kept: opening and closing it
// around every pulse cost more than the pulse. A process that cannot open it sends without it, as
// before. Tests that switch machine roots get the lock of the root they started with, which only
// serialises senders more widely.
sys::shared_object* sender_mutex() {
  static sys::shared_object* const lock = [] {
    uint32_t rc = win::kSuccess;
    return reinterpret_cast<sys::shared_object*>(
        secCreateSharedMutex(kSenderLockFirst, kSenderLockSecond, dep_secGetPublicSecurity(), &rc));
  }();
  return lock;
}

}  // namespace

// Number pairs name their events as the common library does, so both kinds go through the Linux
// layer's pulse, which keeps the mapping of recent events.
uint32_t send(bool named, const char16_t* name, uint32_t first, uint32_t second) {
  std::string narrow;
  if (named) {
    std::u16string full;
    if (const uint32_t rc = full_name(name, full); rc != win::kSuccess) return rc;
    narrow = to_narrow(full);
  } else if (first == 0) {
    return win::kInvalidParameter;
  } else {
    narrow = sys::pair_object_name(first, second);
  }

  sys::shared_object* sender_lock = sender_mutex();
  if (sender_lock && sys::lock_mutex(sender_lock, sys::kInfinite) != win::kSuccess) sender_lock = nullptr;
  const uint32_t rc = sys::pulse_shared_event(narrow);
  if (rc == win::kSuccess) {
    if (const uint32_t pause = g_send_pause_ms.load(std::memory_order_relaxed)) sys::sleep_ms(pause);
  }
  if (sender_lock) (void)sys::unlock_mutex(sender_lock);
  return rc;
}

namespace detail {

void set_send_pause_ms(uint32_t milliseconds) noexcept { g_send_pause_ms.store(milliseconds); }
uint32_t send_pause_ms() noexcept { return g_send_pause_ms.load(); }

}  // namespace detail

}  // namespace qmo::notify
