// The state of the notification subsystem in this process, shared by its watcher, dispatch, sender
// and exports. Every field says which lock guards it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pelbase/notify.h"
#include "sys/sync/shared_objects.h"
#include "sys/process/thread.h"

namespace qmo::notify {

inline constexpr uint32_t kNotRegistered = 42000;
inline constexpr size_t kMaxNameChars = 259;
// One wait slot stays for the watcher's control event.
inline constexpr size_t kMaxRegistrations = sys::kMaxWaitObjects - 1;
inline constexpr size_t kMaxBatch = 64;

// An open event, shared by its registration and the watcher's current wait set, so that a
// registration removed while the watcher waits never leaves the watcher on unmapped memory.
struct event_ref {
  sys::shared_object* object = nullptr;
  bool from_common_library = false;  // pair events come from qmoCmnBS and go back to it
  event_ref() = default;
  event_ref(const event_ref&) = delete;
  event_ref& operator=(const event_ref&) = delete;
  ~event_ref();
};

// The callbacks of one pulse, run in order on one callback thread.
struct batch {
  uint32_t count = 0;
  pb_notify_callback callbacks[kMaxBatch];
  void* contexts[kMaxBatch];
};

// A callback thread started ahead of its batch, waiting for it: the watcher hands it the batch, or,
// while it has borrowed the registered events from the watcher, it collects the batch of a pulse
// itself (under the state's lock, as the watcher does). It lives on that thread's stack; taking it out
// of state::ready happens under the state's callbacks_lock.
struct ready_thread {
  static constexpr uint32_t kWaiting = 0;
  static constexpr uint32_t kHanded = 1;  // job is set
  static constexpr uint32_t kEnd = 2;     // no batch comes
  // Set before state::handed is pulsed. The thread waits without the lock, so that handing it a batch
  // wakes it once and it runs the callbacks at once.
  std::atomic<uint32_t> word{kWaiting};
  batch* job = nullptr;  // written before word turns kHanded
  // The buffer the thread collects a pulse into when it takes the batch itself (null: it does not).
  std::unique_ptr<batch> spare;
};

// One start of the watcher thread. Each start has its own stop flag: a watcher that was let go after
// an earlier notFree keeps its own and still ends.
//
// The watcher lends the registered events to the ready thread: while lent, it waits on its own events
// only, so that a pulse wakes one thread, the one that runs the batch. Waking a second thread costs
// the sender an interrupt of another processor and puts one of the two on a processor that must first
// leave its idle state, which takes longer than all the rest of a notification.
struct watcher {
  sys::shared_object* control = nullptr;  // auto-reset by the watcher's own bookkeeping
  // Set when the watcher must look at the lending again (a thread borrowed the events while the
  // watcher watched them, or gave them back). Reset by the watcher.
  sys::shared_object* lending_changed = nullptr;
  sys::thread_handle* thread = nullptr;
  std::atomic<bool> stop{false};
  // Under state::lock. `lent` without `borrower` means the borrower took a pulse's batch and the thread
  // it starts next borrows the events in its turn; the watcher takes them back whenever it finds
  // them so (it wakes now and then while they are lent, so that a batch that blocks never leaves the
  // events unwatched for long). A pulse in between is not lost: whoever watches next starts from the
  // words the registrations last had their callbacks collected at.
  bool lent = false;
  const ready_thread* borrower = nullptr;  // compared only, never followed
  ~watcher() {
    sys::close_shared(control);
    sys::close_shared(lending_changed);
  }
};

struct state {
  std::mutex lock;
  int32_t init_count = 0;                // under lock
  std::shared_ptr<watcher> current;      // under lock
  pb_notify_registration* head = nullptr;  // under lock
  size_t registrations = 0;              // under lock
  std::atomic<int32_t> running_callbacks{0};
  std::mutex callbacks_lock;
  std::condition_variable callbacks_done;
  // Under callbacks_lock. Starting a thread costs more than the rest of a notification, so the next
  // batch's thread is started ahead, while no batch waits for it; it still runs exactly one batch.
  // The watcher starts the first; after that, the thread that has just run a batch starts the next,
  // so that a start never competes with the batch it is meant for.
  bool ready_threads_wanted = false;  // while notifications are initialised
  bool ready_thread_starting = false;
  ready_thread* ready = nullptr;
  // Pulsed when the ready thread gets its batch or its end. Made with the first watcher and kept: one
  // ready thread waits on it at a time.
  sys::shared_object* handed = nullptr;
  int32_t callback_threads = 0;  // started and not yet ended
};

// Made at first use and never destroyed: callback threads that outlive the last notFree may still
// reach it while the process ends.
inline state& process_state() {
  static state* s = new state;
  return *s;
}

// What notGetLastError answers: the outcome of this thread's last notAddEvent or notAddEventId.
inline thread_local uint32_t t_last_error = 0;

// "Global\<name>", or a code for a name that cannot be one (87 empty, 206 too long).
[[nodiscard]] uint32_t full_name(const char16_t* name, std::u16string& out);

}  // namespace qmo::notify

// The exported handle of a registration.
struct pb_notify_registration {
  pb_notify_registration* next = nullptr;
  bool named = false;
  std::u16string name;  // "Global\<name>"
  uint32_t first = 0;
  uint32_t second = 0;
  std::shared_ptr<qmo::notify::event_ref> event;
  pb_notify_callback callback = nullptr;
  void* context = nullptr;
  // The event's word when this registration last had its callbacks handed out (or when it was made):
  // a different word means a pulse came since, even one that came while the watcher was not waiting.
  uint32_t seen = 0;
};
