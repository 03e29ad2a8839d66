#include "notify/notify_dispatch.h"

#include <chrono>
#include <memory>

#include "base/exceptions.h"
#include "base/log.h"
#include "sys/win_codes.h"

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
  if (job) run_batch(s, job);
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
  if (!handed) batch_finished(s);
  return handed;
}

void want_ready_threads(state& s, bool wanted) {
  std::lock_guard<std::mutex> guard(s.callbacks_lock);
  s.ready_threads_wanted = wanted;
  if (wanted) return;
  // No batch comes any more: the thread started for the next one ends without it.
  if (ready_thread* t = s.ready) {
    s.ready = nullptr;
    t->end = true;
    t->wake.notify_one();
  }
}

void wait_for_callbacks(state& s, bool threads_too) {
  std::unique_lock<std::mutex> lock(s.callbacks_lock);
  s.callbacks_done.wait_for(lock, std::chrono::seconds(1), [&] {
    return s.running_callbacks.load(std::memory_order_acquire) <= 0 && (!threads_too || s.callback_threads == 0);
  });
}

}  // namespace qmo::notify
