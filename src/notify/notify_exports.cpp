// The exported notification functions and the bounded thread stop.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/boundary.h"
#include "base/log.h"
#include "base/settings_access.h"
#include "notify/notify_dispatch.h"
#include "notify/notify_internal.h"
#include "notify/notify_sender.h"
#include "notify/notify_state.h"
#include "notify/notify_watcher.h"
#include "pelbase/notify.h"
#include "sys/process/thread.h"
#include "sys/core/win_codes.h"

namespace win = qmo::sys::win;

namespace qmo::notify {

namespace {

// Used when the ThreadTerminationTimeout setting is unset, unreadable or negative: 60 seconds.
constexpr int64_t kDefaultTerminationTimeoutMs = 60000;

// A value of -1 means no override. Any value from 0 up replaces the setting.
std::atomic<int64_t> g_termination_timeout_override{-1};

// Returns kInvalidHandle for null. Otherwise it asks the thread to stop and waits for it up to the
// time-out. On success it returns the thread's exit code; on time-out it returns kTimeout and
// logs. The handle is closed either way, so a thread that is late is let go while still running.
uint32_t stop_thread(sys::thread_handle* thread) {
  if (!thread) return win::kInvalidHandle;
  sys::request_stop(thread);
  uint32_t code = win::kTimeout;
  if (sys::wait_thread(thread, detail::thread_termination_timeout_ms())) {
    code = sys::thread_exit_code(thread);
  } else {
    log::write(log::warning, log::kCategoryBase, "A thread did not end in time and was let go");
  }
  sys::close_thread(thread);
  return code;
}

// The first notInit of the process, or the first after the last notFree: starts the watcher.
uint32_t start(state& s) {
  // Wanted before the watcher starts, so that it prepares the first batch's thread at once.
  if (const uint32_t rc = want_ready_threads(s, true); rc != win::kSuccess) return rc;
  // The watcher thread gets its own copy of this pointer, so it keeps the watcher alive after
  // s.current is moved out by notFree.
  auto w = std::make_shared<watcher>();
  if (const uint32_t rc = start_watcher(w); rc != win::kSuccess) {
    (void)want_ready_threads(s, false);
    return rc;
  }
  // The watcher is published only after its thread started. On failure notInit also takes back its
  // count.
  s.current = std::move(w);
  return win::kSuccess;
}

// The last notFree: stops the watcher and removes what is still registered. The first failure of
// either is the result.
uint32_t stop(state& s, const std::shared_ptr<watcher>& w) {
  // Stays 0 unless stopping the thread or removing a registration reports a nonzero code.
  uint32_t result = win::kSuccess;
  // The flag is stored before the control event is set, so the woken watcher sees it and leaves
  // its loop.
  w->stop.store(true, std::memory_order_release);
  sys::set_event(w->control);
  if (const uint32_t code = stop_thread(w->thread); code != 0) result = code;
  w->thread = nullptr;
  // Reads the head under the lock, then removes it without the lock, because remove_registration
  // takes s.lock itself. The loop repeats until the list is empty.
  for (;;) {
    pb_notify_registration* r;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      r = s.head;
    }
    if (!r) break;
    if (const uint32_t code = remove_registration(r); code != 0) result = code;
  }
  (void)want_ready_threads(s, false);
  return result;
}

}  // namespace

namespace detail {

void set_termination_timeout_override_ms(int64_t milliseconds) noexcept {
  g_termination_timeout_override.store(milliseconds);
}

int64_t thread_termination_timeout_ms() noexcept {
  // For example, an override of 0 makes every stop return at once: kTimeout, unless the thread had
  // already ended.
  if (const int64_t forced = g_termination_timeout_override.load(); forced >= 0) return forced;
  // A process without the settings module still stops its threads, with the default time-out.
  const std::optional<int32_t> v = boundary::tolerate("Reading the thread termination time-out", [] {
    return settings::read_int(
        settings::NorvePropertyPath(settings::predefined_store::settings, u"Common", u"ThreadTerminationTimeout"),
        static_cast<int32_t>(kDefaultTerminationTimeoutMs));
  });
  // An empty optional, from a read that failed under tolerate, or a negative setting gives the
  // default. For example, -5 gives 60000.
  return !v || *v < 0 ? kDefaultTerminationTimeoutMs : *v;
}

int registration_count() noexcept {
  state& s = process_state();
  // The count is read under the lock because registering and removing change it under the same
  // lock.
  std::lock_guard<std::mutex> guard(s.lock);
  return static_cast<int>(s.registrations);
}

}  // namespace detail
}  // namespace qmo::notify

using namespace qmo;

PB_API int32_t notInit(void) noexcept {
  return boundary::guard("notInit", []() -> uint32_t {
    auto& s = notify::process_state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Only the first call starts the watcher. For example, a second notInit raises the count to 2
    // and returns success.
    if (s.init_count++ > 0) return win::kSuccess;
    // A failed start does not count, so that a later notInit tries again instead of reporting a
    // watcher that does not exist.
    const uint32_t rc = notify::start(s);
    if (rc != win::kSuccess) --s.init_count;
    return rc;
  });
}

PB_API int32_t notFree(void) noexcept {
  return boundary::guard("notFree", []() -> uint32_t {
    auto& s = notify::process_state();
    std::shared_ptr<notify::watcher> w;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      // Only the call that takes the count from 1 to 0 stops the watcher. A surplus notFree at 0
      // changes nothing.
      if (s.init_count > 0 && --s.init_count == 0) w = std::move(s.current);
    }
    // Runs outside s.lock, since stop's removal loop takes that lock.
    const uint32_t result = w ? notify::stop(s, w) : win::kSuccess;
    // Running callbacks are always waited for. Callback threads are also waited for only when the
    // watcher was stopped.
    notify::wait_for_callbacks(s, w != nullptr);
    return result;
  });
}

PB_API pb_notify_registration* notAddEvent(const char16_t* name, pb_notify_callback callback, void* context) noexcept {
  return boundary::guard_value<pb_notify_registration*>("notAddEvent", nullptr, [&] {
    // Preset so that a call that fails before register_event sets its own code leaves the
    // no-memory code behind.
    notify::t_last_error = win::kNotEnoughMemory;
    return notify::register_event(true, name, 0, 0, callback, context);
  });
}

PB_API pb_notify_registration* notAddEventId(uint32_t first, uint32_t second, pb_notify_callback callback,
                                             void* context) noexcept {
  return boundary::guard_value<pb_notify_registration*>("notAddEventId", nullptr, [&] {
    notify::t_last_error = win::kNotEnoughMemory;
    return notify::register_event(false, nullptr, first, second, callback, context);
  });
}

PB_API int32_t notRemEvent(pb_notify_registration* registration) noexcept {
  // Answers 42000 for a handle this process does not hold.
  return boundary::guard("notRemEvent", [&] { return notify::remove_registration(registration); });
}

PB_API uint32_t notGetLastError(void) noexcept {
  // If reading fails, the fallback is the same thread-local value.
  return boundary::guard_value("notGetLastError", notify::t_last_error, [] { return notify::t_last_error; });
}

PB_API int32_t notEvent(const char16_t* name, uint32_t, uint32_t, void*) noexcept {
  // The last two arguments are ignored.
  return boundary::guard("notEvent", [&] { return notify::send(true, name, 0, 0); });
}

PB_API int32_t notEventId(uint32_t first, uint32_t second, uint32_t, void*) noexcept {
  return boundary::guard("notEventId", [&] { return notify::send(false, nullptr, first, second); });
}

// As with stop_thread, the handle is closed even when the thread did not end in time.
PB_API uint32_t basStopThread(pb_thread* thread, void*) noexcept {
  return static_cast<uint32_t>(boundary::guard(
      "basStopThread", [&] { return notify::stop_thread(reinterpret_cast<sys::thread_handle*>(thread)); }));
}
