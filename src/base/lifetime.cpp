#include "base/lifetime.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/log.h"
#include "sys/modules/host_exports.h"
#include "sys/modules/image_notes.h"

namespace qmo::lifetime {

void at_exit_action_node::destroy() noexcept {
  if (cleanup_) {
    try {
      cleanup_();
    } catch (...) {
      report(kReportException, "Atexit action throws exception!", std::current_exception());
    }
  }
  delete this;
}

void at_exit_action_node::run() {
  if (action_) action_();
}

class at_exit_list {
 public:
  // Lock-free push onto the head.
  void push(at_exit_action_node_base* node) noexcept {
    at_exit_action_node_base* head = head_.load(std::memory_order_relaxed);
    do {
      node->next_ = head;
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  }

  // Takes the node of highest priority (the one nearest the head on a tie) when its priority is at
  // least down_to. Only one runner at a time (runner_lock_); pushes may happen concurrently, and
  // they only ever change the head.
  at_exit_action_node_base* take(uint32_t down_to) noexcept {
    for (;;) {
      at_exit_action_node_base* head = head_.load(std::memory_order_acquire);
      at_exit_action_node_base* best = nullptr;
      at_exit_action_node_base* best_prev = nullptr;
      at_exit_action_node_base* prev = nullptr;
      for (auto* n = head; n; prev = n, n = n->next_) {
        if (!best || n->priority() > best->priority()) {
          best = n;
          best_prev = prev;
        }
      }
      if (!best || best->priority() < down_to) return nullptr;
      if (best_prev) {
        best_prev->next_ = best->next_;
        return best;
      }
      at_exit_action_node_base* expected = best;
      if (head_.compare_exchange_strong(expected, best->next_, std::memory_order_acq_rel)) return best;
      // A push replaced the head meanwhile: look again.
    }
  }

  std::mutex runner_lock_;

 private:
  std::atomic<at_exit_action_node_base*> head_{nullptr};
};

namespace {
// All process-wide state here lives in static storage with constant initialisation and trivial
// destruction, so it is usable from any static initialiser and during exit.
constinit at_exit_list g_list;
constinit std::atomic<bool> g_exiting{false};
constinit std::atomic<bool> g_exit_handlers_registered{false};
constinit std::atomic<report_fn> g_report{nullptr};

struct exit_event {
  std::mutex lock;
  std::condition_variable cv;
  bool signalled = false;
};
constinit std::atomic<exit_event*> g_exit_event{nullptr};
constinit std::mutex g_exit_event_lock;

exit_event* get_exit_event() {
  if (auto* e = g_exit_event.load(std::memory_order_acquire)) return e;
  std::lock_guard<std::mutex> guard(g_exit_event_lock);
  if (auto* e = g_exit_event.load(std::memory_order_acquire)) return e;
  auto* e = new (std::nothrow) exit_event;
  if (!e) throw exceptions::error(8, "Cannot create event");
  e->signalled = g_exiting.load();
  g_exit_event.store(e, std::memory_order_release);
  return e;
}

void signal_exit_event() noexcept {
  if (auto* e = g_exit_event.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(e->lock);
    e->signalled = true;
    e->cv.notify_all();
  }
}

// The priority table: priorities of 200000 and above, each recorded once. Those that the host's exit
// connector accepted are run by its callback; the others wait in the pending table for the runtime's
// exit. Both are heap sets created on first use and freed by an exit handler.
constinit std::mutex g_priority_lock;
std::set<uint32_t>* g_priorities = nullptr;
std::set<uint32_t>* g_pending_priorities = nullptr;

using connector_callback = void (*)(void* context);
using register_connector_fn = void* (*)(connector_callback callback, void* context, const void* module_base,
                                         uint32_t priority);

void host_connector_fired(void*) {
  uint32_t priority;
  {
    std::lock_guard<std::mutex> guard(g_priority_lock);
    if (!g_priorities || g_priorities->empty()) return;
    auto last = std::prev(g_priorities->end());
    priority = *last;
    g_priorities->erase(last);
  }
  run_at_exit_actions(priority);
}

void record_priority(uint32_t priority) {
  {
    std::lock_guard<std::mutex> guard(g_priority_lock);
    if (!g_priorities) g_priorities = new std::set<uint32_t>;
    if (!g_pending_priorities) g_pending_priorities = new std::set<uint32_t>;
    if (g_priorities->count(priority) || g_pending_priorities->count(priority)) return;
  }
  // A host without the exit connector is the usual case: the priority waits for one that has it.
  void* registration = nullptr;
  if (auto fn = reinterpret_cast<register_connector_fn>(sys::find_host_export("onexit_register_connector_norve_2")))
    registration = fn(&host_connector_fired, nullptr,
                      sys::image_base_of(reinterpret_cast<const void*>(&host_connector_fired)),
                      priority - kHostConnectorPriority);
  std::lock_guard<std::mutex> guard(g_priority_lock);
  (registration ? g_priorities : g_pending_priorities)->insert(priority);
}

void free_priority_tables() {
  std::lock_guard<std::mutex> guard(g_priority_lock);
  delete g_priorities;
  delete g_pending_priorities;
  g_priorities = g_pending_priorities = nullptr;
}

void close_exit_event() {
  delete g_exit_event.exchange(nullptr);
}

void run_all_actions() { run_at_exit_actions(0); }

void ensure_exit_handlers() {
  if (g_exit_handlers_registered.exchange(true)) return;
  // Handlers run in reverse order of registration: the actions first, then the priority tables,
  // and the exit event last. A handler registered from a shared object also runs when that object
  // is unloaded.
  std::atexit(&close_exit_event);
  std::atexit(&free_priority_tables);
  std::atexit(&run_all_actions);
}
}  // namespace

void at_exit(at_exit_action_node_base* node) {
  const uint32_t priority = node->priority();
  g_list.push(node);
  ensure_exit_handlers();
  if (priority >= kHostConnectorPriority) record_priority(priority);
}

void at_exit(uint32_t priority, std::function<void()> action, std::function<void()> cleanup) {
  at_exit(new at_exit_action_node(std::move(action), std::move(cleanup), priority));
}

void run_at_exit_actions(uint32_t down_to) noexcept {
  g_exiting.store(true);
  signal_exit_event();
  std::lock_guard<std::mutex> runner(g_list.runner_lock_);
  while (at_exit_action_node_base* node = g_list.take(down_to)) {
    try {
      node->run();
    } catch (...) {
      report(kReportException, "Atexit action throws exception!", std::current_exception());
    }
    node->destroy();
  }
}

bool exiting() noexcept { return g_exiting.load(); }

bool wait_for_exit(std::chrono::milliseconds timeout) {
  exit_event* e = get_exit_event();
  std::unique_lock<std::mutex> guard(e->lock);
  return e->cv.wait_for(guard, timeout, [e] { return e->signalled; });
}

void set_report_handler(report_fn fn) noexcept { g_report.store(fn); }

void report(uint32_t code, const char* text, std::exception_ptr cause) noexcept {
  if (auto fn = g_report.load()) {
    fn(code, text, cause);
    return;
  }
  // No crash guard in this process: the report becomes a critical log entry.
  try {
    std::string line = text ? text : "";
    if (cause) {
      try {
        std::rethrow_exception(cause);
      } catch (const std::exception& e) {
        line += std::string(": ") + e.what();
      } catch (...) {
        line += ": unknown exception";
      }
    }
    log::write(log::critical, log::kCategoryBase, std::string_view(line));
  } catch (...) {
    // Only the line could not be built (allocation): the report goes out without its cause.
    log::write(log::critical, log::kCategoryBase, std::string_view(text ? text : ""));
  }
}

namespace detail {
void throw_not_static() {
  throw exceptions::fatal(
      "lifetime_object must be allocated on static memory (static or global variable or member of such a "
      "variable).");
}
void throw_monitor_missing() {
  throw exceptions::fatal("qmo::lifetime::impl::lifetime_creation_monitor_holder::set_created");
}
}  // namespace detail

}  // namespace qmo::lifetime
