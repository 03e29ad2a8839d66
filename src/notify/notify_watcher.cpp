#include "notify/notify_watcher.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "notify/notify_dispatch.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "sys/text/case_fold.h"
#include "sys/core/win_codes.h"

namespace qmo::notify {

namespace win = sys::win;

event_ref::~event_ref() {
  if (from_common_library)
    secCloseHandle(reinterpret_cast<QSEC_HANDLE>(object));
  else
    sys::close_shared(object);
}

namespace {

bool same_event(const pb_notify_registration& a, const pb_notify_registration& b) {
  if (a.named != b.named) return false;
  return a.named ? sys::equals_ascii_nocase(a.name, b.name) : (a.first == b.first && a.second == b.second);
}

}  // namespace

bool collect_batch(state& s, const event_ref* signalled, batch& b) {
  pb_notify_registration* hit = nullptr;
  for (pb_notify_registration* r = s.head; r; r = r->next) {
    if (r->event.get() == signalled) {
      hit = r;
      break;
    }
  }
  // The thread waiting for the next batch wakes on the same pulse and may have taken it already.
  if (!hit || sys::event_word(hit->event->object) == hit->seen) return false;
  // The word after the reset is what every registration of this event has now seen: pulses after
  // this point move it again and are caught by the next wait.
  const uint32_t now = sys::reset_event_word(hit->event->object);
  hit->seen = now;
  b.callbacks[b.count] = hit->callback;
  b.contexts[b.count] = hit->context;
  ++b.count;
  for (pb_notify_registration* r = s.head; r && b.count < kMaxBatch; r = r->next) {
    if (r == hit || !same_event(*r, *hit)) continue;
    r->seen = now;
    b.callbacks[b.count] = r->callback;
    b.contexts[b.count] = r->context;
    ++b.count;
  }
  return true;
}

namespace {

// While the events are lent, the watcher looks this often whether the borrower took a batch and no
// thread borrowed them after it (a batch that blocks, or a thread that could not be started): then it
// watches them again. Without it, nothing would tell it: the borrower must not spend a wake-up on the
// watcher before its callbacks run, the very cost that lending saves.
constexpr int64_t kLentCheckMs = 100;

uint32_t watcher_main(void* arg) {
  std::unique_ptr<std::shared_ptr<watcher>> holder(static_cast<std::shared_ptr<watcher>*>(arg));
  watcher& w = **holder;
  state& s = process_state();
  uint32_t control_seen = sys::event_word(w.control);
  uint32_t lending_seen = sys::event_word(w.lending_changed);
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
    bool lent;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (w.lent && !w.borrower) w.lent = false;
      lent = w.lent;
      objects[0] = w.control;
      seen[0] = control_seen;
      for (pb_notify_registration* r = s.head; !lent && r && count < sys::kMaxWaitObjects; r = r->next) {
        objects[count] = r->event->object;
        seen[count] = r->seen;
        refs[count] = r->event;
        ++count;
      }
    }
    // Last, where a full set has no room for it: a thread that borrows the events then waits on them
    // beside the watcher until the next wake shows the watcher the lending.
    const size_t events_end = count;
    if (count < sys::kMaxWaitObjects) {
      objects[count] = w.lending_changed;
      seen[count] = lending_seen;
      ++count;
    }

    size_t index = 0;
    const uint32_t rc = sys::wait_any(objects, seen, count, lent ? kLentCheckMs : sys::kInfinite, &index);
    if (rc == win::kTimeout) {
      // Only the look at the lending above.
    } else if (rc != win::kSuccess || index == 0 || index >= count) {
      // The control event resets itself: whoever set it wanted one rebuild.
      control_seen = sys::reset_event_word(w.control);
      if (rc != win::kSuccess) sys::sleep_ms(10);  // a failing wait must not spin
    } else if (index == events_end) {
      lending_seen = sys::reset_event_word(w.lending_changed);
    } else {
      std::lock_guard<std::mutex> guard(s.lock);
      (void)collect_batch(s, refs[index].get(), *b);
    }
    for (size_t i = 1; i < events_end; ++i) refs[i].reset();

    if (b->count > 0) {
      if (dispatch(s, b.get()))
        b.release();
      else
        log::write(log::error, log::kCategoryBase, "Could not start a notification callback thread");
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

}  // namespace

uint32_t start_watcher(const std::shared_ptr<watcher>& w) {
  uint32_t rc = sys::create_local_event(&w->control);
  if (rc == win::kSuccess) rc = sys::create_local_event(&w->lending_changed);
  if (rc != win::kSuccess) return rc;
  auto* arg = new std::shared_ptr<watcher>(w);
  rc = sys::start_thread(watcher_main, arg, sys::thread_priority::highest_normal, &w->thread);
  if (rc != win::kSuccess) delete arg;
  return rc;
}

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

}  // namespace qmo::notify
