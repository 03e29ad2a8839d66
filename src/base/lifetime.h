// Process-lifetime singletons and ordered at-exit actions.
//
// At-exit actions run in priority order, highest first; on equal priorities the action registered
// last runs first. Actions of priority 100000 and above run when a sibling loader unloads the library
// (on_norve_dll_unload); everything left runs when the runtime exits (or the library is unloaded).
// Priorities of 200000 and above are also offered to the host executable's exit connector
// "onexit_register_connector_norve_2" (priority - 200000), which may run them earlier.
//
// An action that throws is reported (as the report exception 0x60AA0004 with the text
// "Atexit action throws exception!") and the remaining actions still run.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>

#include "base/exceptions.h"

namespace qmo::lifetime {

inline constexpr uint32_t kSingletonPriority = 100000;
inline constexpr uint32_t kUnloadPriority = 100000;
inline constexpr uint32_t kHostConnectorPriority = 200000;

// An action node: destroy, priority and run, in that order of the virtual table.
class at_exit_action_node_base {
 public:
  virtual void destroy() noexcept = 0;
  virtual uint32_t priority() const noexcept = 0;
  virtual void run() = 0;

 protected:
  ~at_exit_action_node_base() = default;

 private:
  friend class at_exit_list;
  at_exit_action_node_base* next_ = nullptr;
};

class at_exit_action_node final : public at_exit_action_node_base {
 public:
  at_exit_action_node(std::function<void()> action, std::function<void()> cleanup, uint32_t priority)
      : action_(std::move(action)), cleanup_(std::move(cleanup)), priority_(priority) {}
  void destroy() noexcept override;
  uint32_t priority() const noexcept override { return priority_; }
  void run() override;

  // Raised (as a report, not thrown past the runner) when the action threw; carries the cause.
  class action_failed_exception : public exceptions::fatal, public std::nested_exception {
   public:
    action_failed_exception()
        : fatal(-1, "Atexit action throws exception!", exceptions::detail::with_origin{__builtin_return_address(0)}) {}
  };

 private:
  std::function<void()> action_;
  std::function<void()> cleanup_;
  uint32_t priority_;
};

// Registers an action. The cleanup (may be empty) runs when the node is destroyed, after the action.
void at_exit(uint32_t priority, std::function<void()> action, std::function<void()> cleanup = {});
// Registers a prepared node; ownership passes to the at-exit list.
void at_exit(at_exit_action_node_base* node);

// Runs every registered action of priority `down_to` or more. Safe to call more than once.
void run_at_exit_actions(uint32_t down_to) noexcept;

// Set once at-exit actions have started to run.
[[nodiscard]] bool exiting() noexcept;
// Waits until the at-exit actions start, up to the time-out; true when they did. The event is
// created on first demand.
bool wait_for_exit(std::chrono::milliseconds timeout);

// Where a report that must not stop the process goes: the crash guard installs its report function;
// until then a report is logged at severity 8.
using report_fn = void (*)(uint32_t code, const char* text, std::exception_ptr cause) noexcept;
void set_report_handler(report_fn fn) noexcept;
void report(uint32_t code, const char* text, std::exception_ptr cause = nullptr) noexcept;
inline constexpr uint32_t kReportException = 0x60AA0004u;
inline constexpr uint32_t kReportExceptionFullDump = 0x60AA0005u;

namespace detail {
[[noreturn]] void throw_not_static();
[[noreturn]] void throw_monitor_missing();
}  // namespace detail

// A process-wide object created on first use and destroyed by an at-exit action of priority 100000.
// Must live in static storage (a static or global variable, or a member of one): the holder relies on
// the zero-filled static storage and checks a marker word that nothing writes.
//
//   static qmo::lifetime::lifetime_object<registry> g_registry;
//   registry& r = g_registry.get();
//
// get() creates the object once (other threads wait for the creator); when creation threw, every
// later get() rethrows that exception; after destruction get() throws object_already_destroyed.
template <typename T>
class lifetime_object {
 public:
  constexpr lifetime_object() noexcept {}
  lifetime_object(const lifetime_object&) = delete;
  lifetime_object& operator=(const lifetime_object&) = delete;

  T& get() {
    return get([] { return new T(); });
  }

  template <typename Factory>
  T& get(Factory&& factory) {
    if (*reinterpret_cast<const volatile uint32_t*>(&static_marker_) != 0) detail::throw_not_static();
    if (T* p = object_.load(std::memory_order_acquire)) return *p;
    int expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kCreating, std::memory_order_acq_rel)) {
      create(std::forward<Factory>(factory));
    } else {
      while ((expected = state_.load(std::memory_order_acquire)) == kCreating) state_.wait(kCreating);
    }
    return existing();
  }

  // The object when it exists, without creating it; nullptr otherwise.
  [[nodiscard]] T* peek() const noexcept { return object_.load(std::memory_order_acquire); }
  [[nodiscard]] bool destroyed() const noexcept { return state_.load() == kDestroyed; }

 private:
  enum : int { kEmpty = 0, kCreating = 1, kCreated = 2, kFailed = 3, kDestroyed = 4 };

  template <typename Factory>
  void create(Factory&& factory) {
    T* p = nullptr;
    try {
      p = factory();
      at_exit(kSingletonPriority, [this] {
        T* obj = object_.exchange(nullptr, std::memory_order_acq_rel);
        state_.store(kDestroyed, std::memory_order_release);
        delete obj;
      });
    } catch (...) {
      delete p;
      failure_ = new (std::nothrow) std::exception_ptr(std::current_exception());
      state_.store(kFailed, std::memory_order_release);
      state_.notify_all();
      throw;
    }
    object_.exchange(p, std::memory_order_acq_rel);
    state_.store(kCreated, std::memory_order_release);
    state_.notify_all();
  }

  T& existing() {
    switch (state_.load(std::memory_order_acquire)) {
      case kCreated:
        if (T* p = object_.load(std::memory_order_acquire)) return *p;
        throw object_already_destroyed();
      case kFailed:
        if (failure_ && *failure_) std::rethrow_exception(*failure_);
        throw object_creation_error();
      case kDestroyed:
        throw object_already_destroyed();
      default:
        detail::throw_monitor_missing();
    }
  }

  // Never written: it reads 0 only where the storage was zero-filled before any constructor ran.
  uint32_t static_marker_;
  std::atomic<T*> object_{nullptr};
  std::atomic<int> state_{kEmpty};
  std::exception_ptr* failure_ = nullptr;
};

}  // namespace qmo::lifetime
