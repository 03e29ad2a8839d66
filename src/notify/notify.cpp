// Registrations, the watcher thread, callback batches and the senders.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "notify/notify_internal.h"
#include "pelbase/notify.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "sys/shared_objects.h"
#include "sys/thread.h"
#include "sys/win_codes.h"

namespace win = qmo::sys::win;

namespace {

constexpr uint32_t kNotRegistered = 42000;
constexpr size_t kMaxNameChars = 259;
constexpr size_t kMaxRegistrations = qmo::sys::kMaxWaitObjects - 1;
constexpr size_t kMaxBatch = 64;
constexpr uint32_t kSenderLockFirst = 0x20075;
constexpr uint32_t kSenderLockSecond = 1;
constexpr int64_t kDefaultTerminationTimeoutMs = 60000;

// An open event, shared by its registration and the watcher's current wait set, so that a
// registration removed while the watcher waits never leaves the watcher on unmapped memory.
struct event_ref {
  qmo::sys::shared_object* object = nullptr;
  bool from_common_library = false;  // pair events come from qmoCmnBS and go back to it
  event_ref() = default;
  event_ref(const event_ref&) = delete;
  event_ref& operator=(const event_ref&) = delete;
  ~event_ref() {
    if (from_common_library)
      secCloseHandle(reinterpret_cast<QSEC_HANDLE>(object));
    else
      qmo::sys::close_shared(object);
  }
};

}  // namespace

struct pb_notify_registration {
  pb_notify_registration* next = nullptr;
  bool named = false;
  std::u16string name;  // "Global\<name>"
  uint32_t first = 0;
  uint32_t second = 0;
  std::shared_ptr<event_ref> event;
  pb_notify_callback callback = nullptr;
  void* context = nullptr;
  // The event's word when this registration last had its callbacks handed out (or when it was made):
  // a different word means a pulse came since, even one that came while the watcher was not waiting.
  uint32_t seen = 0;
};

namespace qmo::notify {
namespace {

struct batch {
  uint32_t count = 0;
  pb_notify_callback callbacks[kMaxBatch];
  void* contexts[kMaxBatch];
};

// A callback thread started ahead of its batch, waiting for it. It lives on that thread's stack; the
// state's callbacks_lock guards it.
struct ready_thread {
  std::condition_variable wake;
  batch* job = nullptr;
  bool end = false;
};

struct watcher {
  sys::shared_object* control = nullptr;  // auto-reset by the watcher's own bookkeeping
  sys::thread_handle* thread = nullptr;
  std::atomic<bool> stop{false};
  ~watcher() { sys::close_shared(control); }
};

struct state {
  std::mutex lock;
  int32_t init_count = 0;
  std::shared_ptr<watcher> current;
  pb_notify_registration* head = nullptr;
  size_t registrations = 0;
  std::atomic<int32_t> running_callbacks{0};
  std::mutex callbacks_lock;
  std::condition_variable callbacks_done;
  // Under callbacks_lock. Starting a thread costs more than the rest of a notification, so the next
  // batch's thread is started ahead, while no batch waits for it; it still runs exactly one batch.
  bool ready_threads_wanted = false;  // while notifications are initialised
  bool ready_thread_starting = false;
  ready_thread* ready = nullptr;
  int32_t callback_threads = 0;  // started and not yet ended
};

// Made at first use and never destroyed: callback threads that outlive the last notFree may still
// reach it while the process ends.
state& process_state() {
  static state* s = new state;
  return *s;
}

std::atomic<uint32_t> g_send_pause_ms{16};
std::atomic<int64_t> g_termination_timeout_override{-1};
thread_local uint32_t t_last_error = 0;

bool same_event(const pb_notify_registration& a, const pb_notify_registration& b) {
  if (a.named != b.named) return false;
  return a.named ? nocase::equal(a.name, b.name) : (a.first == b.first && a.second == b.second);
}

void callback_finished() {
  state& s = process_state();
  std::lock_guard<std::mutex> guard(s.callbacks_lock);
  s.running_callbacks.fetch_sub(1, std::memory_order_acq_rel);
  s.callbacks_done.notify_all();
}

void run_batch(batch* job) {
  std::unique_ptr<batch> b(job);
  try {
    for (uint32_t i = 0; i < b->count; ++i) b->callbacks[i](b->contexts[i]);
  } catch (const exceptions::fatal& e) {
    log::write_exception(log::critical, log::kCategoryBase, e, "NotifyCallbacksWorker threw !");
  } catch (const std::exception& e) {
    log::write_exception(log::error, log::kCategoryBase, e, "NotifyCallbacksWorker threw !");
  } catch (...) {
    log::write(log::error, log::kCategoryBase, "NotifyCallbacksWorker threw !");
  }
  b.reset();
  callback_finished();
}

void callback_thread_ended(state& s) {
  std::lock_guard<std::mutex> guard(s.callbacks_lock);
  --s.callback_threads;
  s.callbacks_done.notify_all();
}

// Started with its batch, or (null) ahead of it: then it waits for the batch or for the end.
uint32_t callbacks_main(void* arg) {
  state& s = process_state();
  auto* job = static_cast<batch*>(arg);
  if (!job) {
    ready_thread self;
    std::unique_lock<std::mutex> lock(s.callbacks_lock);
    s.ready_thread_starting = false;
    if (s.ready_threads_wanted) {
      s.ready = &self;
      // Whoever hands over the batch or the end takes this thread out of s.ready.
      self.wake.wait(lock, [&] { return self.job != nullptr || self.end; });
      job = self.job;
    }
  }
  if (job) run_batch(job);
  callback_thread_ended(s);
  return 0;
}

// Starts the thread of the next batch unless one is there or on its way.
void prepare_ready_thread(state& s) {
  {
    std::lock_guard<std::mutex> guard(s.callbacks_lock);
    if (!s.ready_threads_wanted || s.ready || s.ready_thread_starting) return;
    s.ready_thread_starting = true;
    ++s.callback_threads;
  }
  sys::thread_handle* thread = nullptr;
  if (sys::start_thread(callbacks_main, nullptr, sys::thread_priority::normal, &thread) == win::kSuccess) {
    sys::close_thread(thread);
    return;
  }
  std::lock_guard<std::mutex> guard(s.callbacks_lock);
  s.ready_thread_starting = false;
  --s.callback_threads;
  s.callbacks_done.notify_all();
}

// Gives the batch to the thread started for it, or starts one now. False when no thread could run it.
bool dispatch(state& s, batch* b) {
  bool handed = false;
  {
    std::lock_guard<std::mutex> guard(s.callbacks_lock);
    if (ready_thread* t = s.ready) {
      s.ready = nullptr;
      t->job = b;
      // Woken under the lock: the thread cannot take its batch and end before this returns.
      t->wake.notify_one();
      handed = true;
    } else {
      ++s.callback_threads;
    }
  }
  if (!handed) {
    sys::thread_handle* thread = nullptr;
    if (sys::start_thread(callbacks_main, b, sys::thread_priority::normal, &thread) == win::kSuccess) {
      sys::close_thread(thread);
      handed = true;
    } else {
      callback_thread_ended(s);
    }
  }
  prepare_ready_thread(s);
  return handed;
}

uint32_t watcher_main(void* arg) {
  std::unique_ptr<std::shared_ptr<watcher>> holder(static_cast<std::shared_ptr<watcher>*>(arg));
  watcher& w = **holder;
  state& s = process_state();
  uint32_t control_seen = sys::event_word(w.control);
  prepare_ready_thread(s);
  std::unique_ptr<batch> b;
  sys::shared_object* objects[sys::kMaxWaitObjects];
  uint32_t seen[sys::kMaxWaitObjects];
  std::shared_ptr<event_ref> refs[sys::kMaxWaitObjects];

  while (!w.stop.load(std::memory_order_acquire)) {
    if (!b) {
      b.reset(new (std::nothrow) batch);
      if (!b) return win::kNotEnoughMemory;
    }
    b->count = 0;

    size_t count = 1;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      objects[0] = w.control;
      seen[0] = control_seen;
      for (pb_notify_registration* r = s.head; r && count < sys::kMaxWaitObjects; r = r->next) {
        objects[count] = r->event->object;
        seen[count] = r->seen;
        refs[count] = r->event;
        ++count;
      }
    }

    size_t index = 0;
    const uint32_t rc = sys::wait_any(objects, seen, count, sys::kInfinite, &index);
    if (rc != win::kSuccess || index == 0 || index >= count) {
      // The control event resets itself: whoever set it wanted one rebuild.
      control_seen = sys::reset_event_word(w.control);
      if (rc != win::kSuccess) sys::sleep_ms(10);  // a failing wait must not spin
    } else {
      std::lock_guard<std::mutex> guard(s.lock);
      pb_notify_registration* hit = nullptr;
      for (pb_notify_registration* r = s.head; r; r = r->next) {
        if (r->event == refs[index]) {
          hit = r;
          break;
        }
      }
      if (hit) {
        // The word after the reset is what every registration of this event has now seen: pulses
        // after this point move it again and are caught by the next wait.
        const uint32_t now = sys::reset_event_word(hit->event->object);
        hit->seen = now;
        b->callbacks[b->count] = hit->callback;
        b->contexts[b->count] = hit->context;
        ++b->count;
        for (pb_notify_registration* r = s.head; r && b->count < kMaxBatch; r = r->next) {
          if (r == hit || !same_event(*r, *hit)) continue;
          r->seen = now;
          b->callbacks[b->count] = r->callback;
          b->contexts[b->count] = r->context;
          ++b->count;
        }
      }
    }
    for (size_t i = 1; i < count; ++i) refs[i].reset();

    if (b->count > 0) {
      s.running_callbacks.fetch_add(1, std::memory_order_acq_rel);
      if (dispatch(s, b.get())) {
        b.release();
      } else {
        callback_finished();
        log::write(log::error, log::kCategoryBase, "Could not start a notification callback thread");
      }
    }
  }
  return win::kSuccess;
}

// Registers under the lock; the event is already open.
pb_notify_registration* add_registration(std::unique_ptr<pb_notify_registration> r) {
  state& s = process_state();
  std::shared_ptr<watcher> w;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.registrations >= kMaxRegistrations) {
      t_last_error = win::kTooManyOpenFiles;
      return nullptr;
    }
    r->seen = sys::event_word(r->event->object) & ~1u;
    r->next = s.head;
    s.head = r.get();
    ++s.registrations;
    w = s.current;
  }
  if (w) sys::set_event(w->control);
  return r.release();
}

uint32_t remove_registration(pb_notify_registration* registration) {
  state& s = process_state();
  pb_notify_registration* found = nullptr;
  std::shared_ptr<watcher> w;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    for (pb_notify_registration** link = &s.head; *link; link = &(*link)->next) {
      if (*link == registration) {
        found = *link;
        *link = found->next;
        --s.registrations;
        break;
      }
    }
    w = s.current;
  }
  if (w) sys::set_event(w->control);
  if (!found) return kNotRegistered;
  delete found;
  return win::kSuccess;
}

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

// "Global\<name>", or a code for a name that cannot be one.
uint32_t full_name(const char16_t* name, std::u16string& out) {
  if (!name || !*name) return win::kInvalidParameter;
  out = u"Global\\";
  out += name;
  if (out.size() > kMaxNameChars) return win::kFilenameExcedRange;
  return win::kSuccess;
}

pb_notify_registration* register_event(bool named, const char16_t* name, uint32_t first, uint32_t second,
                                       pb_notify_callback callback, void* context) {
  t_last_error = win::kSuccess;
  if (!callback || (!named && first == 0)) {
    t_last_error = win::kInvalidParameter;
    return nullptr;
  }
  std::unique_ptr<pb_notify_registration> r(new (std::nothrow) pb_notify_registration);
  std::shared_ptr<event_ref> ref(new (std::nothrow) event_ref);
  if (!r || !ref) {
    t_last_error = win::kNotEnoughMemory;
    return nullptr;
  }
  r->named = named;
  r->first = first;
  r->second = second;
  r->callback = callback;
  r->context = context;
  const QMO_SECURITY_ATTRIBUTES* security = dep_secGetPublicSecurity();
  uint32_t rc;
  if (named) {
    if ((rc = full_name(name, r->name)) == win::kSuccess)
      rc = sys::create_shared_event(to_narrow(r->name), security->mode, &ref->object);
  } else {
    ref->from_common_library = true;
    ref->object = reinterpret_cast<sys::shared_object*>(secCreateSharedEvent(first, second, security, &rc));
  }
  if (rc != win::kSuccess || !ref->object) {
    t_last_error = rc != win::kSuccess ? rc : win::kGenFailure;
    return nullptr;
  }
  r->event = std::move(ref);
  return add_registration(std::move(r));
}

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

// Pulses one event under the sender lock. Number pairs name their events as the common library does,
// so both kinds go through the Linux layer's pulse, which keeps the mapping of recent events.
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

}  // namespace

namespace detail {

void set_send_pause_ms(uint32_t milliseconds) noexcept { g_send_pause_ms.store(milliseconds); }
uint32_t send_pause_ms() noexcept { return g_send_pause_ms.load(); }

void set_termination_timeout_override_ms(int64_t milliseconds) noexcept {
  g_termination_timeout_override.store(milliseconds);
}

int64_t thread_termination_timeout_ms() noexcept {
  if (const int64_t forced = g_termination_timeout_override.load(); forced >= 0) return forced;
  try {
    const int32_t v = settings::read_int(
        settings::NorvePropertyPath(settings::predefined_store::settings, u"Common", u"ThreadTerminationTimeout"),
        static_cast<int32_t>(kDefaultTerminationTimeoutMs));
    return v < 0 ? kDefaultTerminationTimeoutMs : v;
  } catch (...) {
    // No settings module in this process: the default applies.
    return kDefaultTerminationTimeoutMs;
  }
}

int registration_count() noexcept {
  state& s = process_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return static_cast<int>(s.registrations);
}

}  // namespace detail
}  // namespace qmo::notify

using namespace qmo;
using notify::process_state;

PB_API int32_t notInit(void) noexcept {
  return boundary::guard("notInit", []() -> uint32_t {
    auto& s = process_state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.init_count++ > 0) return win::kSuccess;
    // A failed start does not count, so that a later notInit tries again instead of reporting a
    // watcher that does not exist. Each start has its own stop flag: a watcher that was let go after
    // an earlier notFree keeps its own and still ends.
    // Wanted before the watcher starts, so that it prepares the first batch's thread at once.
    const auto want_ready_threads = [&s](bool wanted) {
      std::lock_guard<std::mutex> callbacks_guard(s.callbacks_lock);
      s.ready_threads_wanted = wanted;
    };
    want_ready_threads(true);
    auto w = std::make_shared<notify::watcher>();
    uint32_t rc = sys::create_local_event(&w->control);
    if (rc == win::kSuccess) {
      auto* arg = new std::shared_ptr<notify::watcher>(w);
      rc = sys::start_thread(notify::watcher_main, arg, sys::thread_priority::highest_normal, &w->thread);
      if (rc != win::kSuccess) delete arg;
    }
    if (rc != win::kSuccess) {
      want_ready_threads(false);
      --s.init_count;
      return rc;
    }
    s.current = std::move(w);
    return win::kSuccess;
  });
}

PB_API int32_t notFree(void) noexcept {
  return boundary::guard("notFree", []() -> uint32_t {
    auto& s = process_state();
    uint32_t result = win::kSuccess;
    std::shared_ptr<notify::watcher> w;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.init_count > 0 && --s.init_count == 0) w = std::move(s.current);
    }
    if (w) {
      w->stop.store(true, std::memory_order_release);
      sys::set_event(w->control);
      if (const uint32_t code = notify::stop_thread(w->thread); code != 0) result = code;
      w->thread = nullptr;
      for (;;) {
        pb_notify_registration* r;
        {
          std::lock_guard<std::mutex> guard(s.lock);
          r = s.head;
        }
        if (!r) break;
        if (const uint32_t code = notify::remove_registration(r); code != 0) result = code;
      }
    }
    std::unique_lock<std::mutex> lock(s.callbacks_lock);
    if (w) {
      // No batch comes any more: the thread started for the next one ends without it.
      s.ready_threads_wanted = false;
      if (notify::ready_thread* t = s.ready) {
        s.ready = nullptr;
        t->end = true;
        t->wake.notify_one();
      }
    }
    s.callbacks_done.wait_for(lock, std::chrono::seconds(1), [&] {
      return s.running_callbacks.load(std::memory_order_acquire) <= 0 && (!w || s.callback_threads == 0);
    });
    return result;
  });
}

PB_API pb_notify_registration* notAddEvent(const char16_t* name, pb_notify_callback callback, void* context) noexcept {
  return boundary::guard_value<pb_notify_registration*>("notAddEvent", nullptr, [&] {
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
  return boundary::guard("notRemEvent", [&] { return notify::remove_registration(registration); });
}

PB_API uint32_t notGetLastError(void) noexcept { return notify::t_last_error; }

PB_API int32_t notEvent(const char16_t* name, uint32_t, uint32_t, void*) noexcept {
  return boundary::guard("notEvent", [&] { return notify::send(true, name, 0, 0); });
}

PB_API int32_t notEventId(uint32_t first, uint32_t second, uint32_t, void*) noexcept {
  return boundary::guard("notEventId", [&] { return notify::send(false, nullptr, first, second); });
}

PB_API uint32_t basStopThread(pb_thread* thread, void*) noexcept {
  return static_cast<uint32_t>(boundary::guard(
      "basStopThread", [&] { return notify::stop_thread(reinterpret_cast<sys::thread_handle*>(thread)); }));
}
