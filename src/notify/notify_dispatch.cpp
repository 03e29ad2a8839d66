#include "notify/notify_dispatch.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/exceptions.h"
#include "base/log.h"
#include "notify/notify_watcher.h"
#include "sys/core/win_codes.h"

namespace qmo::notify {

namespace {

namespace win = sys::win;

void batch_finished(state& s) {
  std::lock_guard<std::mutex> guard(s.callbacks_lock);
  s.running_callbacks.fetch_sub(1, std::memory_order_acq_rel);
  s.callbacks_done.notify_all();
}

void run_batch(state& s, batch* job) {
  std::unique_ptr<batch> b(job);
  // The callbacks are the caller's code on a thread of ours: what they throw has nobody to go to, and
  // must not end the process or keep the rest of the batch from running.
  try {
    for (uint32_t i = 0; i < b->count; ++i) b->callbacks[i](b->contexts[i]);
  } catch (const exceptions::fatal& e) {
    log::write_exception(log::critical, log::kCategoryBase, e, "NotifyCallbacksWorker threw !");
  } catch (...) {
    log::write_current_exception(log::error, log::kCategoryBase, "NotifyCallbacksWorker threw !");
  }
  b.reset();
  batch_finished(s);
}

void callback_thread_ended(state& s) {
  std::lock_guard<std::mutex> guard(s.callbacks_lock);
  --s.callback_threads;
  s.callbacks_done.notify_all();
}

// Sets the word of a thread taken out of s.ready and wakes it, under callbacks_lock: the thread takes
// that lock once more before it ends (callback_thread_ended), so it is still there when the wake
// reaches it.
void release_ready_thread(state& s, ready_thread* t, batch* job) {
  t->job = job;
  t->word.store(job ? ready_thread::kHanded : ready_thread::kEnd, std::memory_order_release);
  (void)sys::pulse_event(s.handed);
}

// What a ready thread watches while it has borrowed the registered events: the hand-over, the
// watcher's control event and the registered events, each with the word its registration last had its
// callbacks collected at, as the watcher would wait on them.
struct borrowed_set {
  sys::shared_object* objects[sys::kMaxWaitObjects];
  uint32_t seen[sys::kMaxWaitObjects];
  std::shared_ptr<event_ref> refs[sys::kMaxWaitObjects];
  std::shared_ptr<watcher> owner;  // keeps the control event open
  size_t count = 0;
};

// How long a thread whose pulse the watcher collected first waits for the batch to be handed over.
constexpr auto kHandOverWait = std::chrono::microseconds(50);

// How long a thread keeps the borrowed events without a pulse. While they are lent the watcher wakes
// now and then to look after them; a process whose notifications went quiet gives them back, so that
// neither thread wakes until the next pulse (which the watcher then hands over, and the thread started
// after that batch borrows them again).
constexpr int64_t kIdleLendMs = 250;

// Gives the registered events back to the watcher when nobody borrows them now, and wakes it so that it
// watches them again.
void give_back_events(state& s) {
  std::shared_ptr<watcher> w;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.current || !s.current->lent || s.current->borrower) return;
    s.current->lent = false;
    w = s.current;
  }
  (void)sys::set_event(w->lending_changed);
}

// Borrows the registered events of the running watcher into `set` (after the hand-over event already
// in it). False when there is nothing to borrow.
bool borrow_events(state& s, const ready_thread& self, borrowed_set& set) {
  bool wake_watcher = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    const std::shared_ptr<watcher>& w = s.current;
    if (!w || w->stop.load(std::memory_order_acquire) || !s.head) return false;
    set.owner = w;
    set.objects[1] = w->control;
    set.seen[1] = sys::event_word(w->control);
    set.count = 2;
    for (pb_notify_registration* r = s.head; r && set.count < sys::kMaxWaitObjects; r = r->next) {
      set.objects[set.count] = r->event->object;
      set.seen[set.count] = r->seen;
      set.refs[set.count] = r->event;
      ++set.count;
    }
    w->borrower = &self;
    wake_watcher = !w->lent;
    w->lent = true;
  }
  // The watcher still waits on the events it now lent: it drops them from its wait set.
  if (wake_watcher) (void)sys::set_event(set.owner->lending_changed);
  return true;
}

// Ends the borrowing of a thread that leaves its watch without a batch of its own; the watcher takes
// the events back.
void stop_borrowing(state& s, const ready_thread& self, const borrowed_set& set) {
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (set.owner->borrower == &self) set.owner->borrower = nullptr;
  }
  give_back_events(s);
}

// The pulse of set.refs[index] as this thread's own batch, when the watcher has neither collected it
// nor handed this thread another batch or its end, and the watcher that owns the set still runs. Ends
// the borrowing either way; with a batch taken, the events stay lent for the thread started next.
bool take_batch(state& s, ready_thread& self, const borrowed_set& set, size_t index) {
  std::lock_guard<std::mutex> guard(s.lock);
  if (set.owner->borrower == &self) set.owner->borrower = nullptr;
  if (s.current != set.owner || set.owner->stop.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> callbacks_guard(s.callbacks_lock);
  if (s.ready != &self || !collect_batch(s, set.refs[index].get(), *self.spare)) return false;
  s.ready = nullptr;
  s.running_callbacks.fetch_add(1, std::memory_order_acq_rel);
  self.job = self.spare.release();
  self.word.store(ready_thread::kHanded, std::memory_order_release);
  return true;
}

// Waits until the thread has its batch or its end. With the registered events borrowed from the
// watcher, a pulse wakes this thread alone and it collects its batch itself. Anything else that wakes
// it (a registration added or removed, a watcher that stops, a batch the watcher handed over while the
// events were changing hands) ends the borrowing; it then waits for the hand-over alone, and drops the
// events it held so that removed ones can go.
void wait_for_hand_over(state& s, ready_thread& self, uint32_t handed_seen) {
  auto handed = [&] { return self.word.load(std::memory_order_acquire) != ready_thread::kWaiting; };
  {
    borrowed_set set;
    set.objects[0] = s.handed;
    set.seen[0] = handed_seen;
    set.count = 1;
    if (!self.spare || !borrow_events(s, self, set)) {
      give_back_events(s);
    } else {
      size_t index = 0;
      bool pulsed = false;
      bool took = false;
      while (!handed()) {
        if (sys::wait_any(set.objects, set.seen, set.count, kIdleLendMs, &index) != win::kSuccess || index == 1) break;
        if (index == 0) {
          set.seen[0] = sys::event_word(s.handed);
          continue;
        }
        pulsed = true;
        took = take_batch(s, self, set, index);
        break;
      }
      if (took) return;
      stop_borrowing(s, self, set);
      // The watcher got the pulse first and is about to hand it over.
      const auto until = std::chrono::steady_clock::now() + kHandOverWait;
      while (pulsed && !handed() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
  }
  size_t index = 0;
  while (!handed()) {
    const uint32_t seen = sys::event_word(s.handed);
    if (handed()) break;
    (void)sys::wait_any(&s.handed, &seen, 1, sys::kInfinite, &index);
  }
}

// Started with its batch, or (null) ahead of it: then it waits for the batch or for the end.
uint32_t callbacks_main(void* arg) {
  state& s = process_state();
  auto* job = static_cast<batch*>(arg);
  if (!job) {
    ready_thread self;
    // Made before the wait, so that a thread that takes a pulse itself does not allocate then.
    self.spare.reset(new (std::nothrow) batch);
    bool wait = false;
    uint32_t handed_seen = 0;
    {
      std::lock_guard<std::mutex> guard(s.callbacks_lock);
      s.ready_thread_starting = false;
      if (s.ready_threads_wanted) {
        s.ready = &self;
        // Read under the lock that the hand-over holds: a pulse after this moves the word.
        handed_seen = sys::event_word(s.handed);
        wait = true;
      }
    }
    if (wait) {
      wait_for_hand_over(s, self, handed_seen);
      if (self.word.load(std::memory_order_acquire) == ready_thread::kHanded) job = self.job;
    }
  }
  if (job) {
    run_batch(s, job);
    // Back to the watcher until the next thread borrows them: a thread just started may wait for a
    // processor for a whole time slice on a busy machine, and the events must not go unwatched that
    // long. The watcher sleeps and runs raised, so it is back on them at once.
    give_back_events(s);
    prepare_ready_thread(s);
  }
  callback_thread_ended(s);
  return 0;
}

}  // namespace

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

bool dispatch(state& s, batch* b) {
  s.running_callbacks.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> guard(s.callbacks_lock);
    if (ready_thread* t = s.ready) {
      s.ready = nullptr;
      release_ready_thread(s, t, b);
      return true;
    }
    ++s.callback_threads;
  }
  // No thread was ready (the last one has not finished its batch yet): this batch gets one now, and
  // when it is done, that thread starts the next one ahead.
  sys::thread_handle* thread = nullptr;
  if (sys::start_thread(callbacks_main, b, sys::thread_priority::normal, &thread) == win::kSuccess) {
    sys::close_thread(thread);
    return true;
  }
  callback_thread_ended(s);
  batch_finished(s);
  return false;
}

uint32_t want_ready_threads(state& s, bool wanted) {
  std::lock_guard<std::mutex> guard(s.callbacks_lock);
  if (wanted && !s.handed) {
    if (const uint32_t rc = sys::create_local_event(&s.handed); rc != win::kSuccess) return rc;
  }
  s.ready_threads_wanted = wanted;
  if (wanted) return win::kSuccess;
  // No batch comes any more: the thread started for the next one ends without it.
  if (ready_thread* t = s.ready) {
    s.ready = nullptr;
    release_ready_thread(s, t, nullptr);
  }
  return win::kSuccess;
}

void wait_for_callbacks(state& s, bool threads_too) {
  std::unique_lock<std::mutex> lock(s.callbacks_lock);
  s.callbacks_done.wait_for(lock, std::chrono::seconds(1), [&] {
    return s.running_callbacks.load(std::memory_order_acquire) <= 0 && (!threads_too || s.callback_threads == 0);
  });
}

}  // namespace qmo::notify
