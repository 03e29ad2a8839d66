// The task module ("tasks_core.so"): a thread pool running named tasks with futures and
// cancellation, and the performance logger that times them.
#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmo/exceptions.h"
#include "qmo/module.h"

namespace qmo::tasklib {

// Ends a task (or a wait inside one) whose cancellation was requested. Generic handlers let it pass.
class QMO_MODULE_EXPORT canceled_exception : public std::exception,
                                             public exceptions::special_handlig_exception_base {
 public:
  const char* what() const noexcept override { return "Task canceled"; }
};

class QMO_MODULE_EXPORT cancellation {
 public:
  virtual ~cancellation() = default;
  virtual bool is_canceled() const noexcept = 0;
  virtual void cancel() noexcept = 0;
  void throw_if_canceled() const {
    if (is_canceled()) throw canceled_exception();
  }
};

class QMO_MODULE_EXPORT task {
 public:
  virtual ~task() = default;
  virtual const std::string& name() const noexcept = 0;
  virtual std::shared_ptr<cancellation> token() const noexcept = 0;
  // Requests cancellation; the work sees it through its token (or get_this_taskcancellation).
  virtual void cancel() noexcept = 0;
  virtual bool done() const noexcept = 0;
  // Waits until the work has ended; false when the time ran out first.
  virtual bool wait_for(std::chrono::milliseconds timeout) noexcept = 0;
  virtual void wait() noexcept = 0;
  // What the work threw (canceled_exception for work cancelled before it started), or null.
  virtual std::exception_ptr failure() const noexcept = 0;
};

class QMO_MODULE_EXPORT tasks_core_module : public IVersionCheck<mi::IModule> {
 public:
  static constexpr uint32_t kInterfaceVersion = 6;
  // Queues `work` on the pool. Thread-safe.
  virtual std::shared_ptr<task> run(std::string name, std::function<void()> work) = 0;
  virtual size_t thread_count() const noexcept = 0;
};

struct task_timing {
  std::string name;
  uint64_t count = 0;
  uint64_t total_ns = 0;
  uint64_t max_ns = 0;
};

class QMO_MODULE_EXPORT tasks_performance_logger_module : public IVersionCheck<mi::IModule> {
 public:
  static constexpr uint32_t kInterfaceVersion = 1;
  virtual void record(std::string_view task_name, uint64_t duration_ns) noexcept = 0;
  virtual std::vector<task_timing> timings() const = 0;
};

// A typed result of a task: get() waits, rethrows what the work threw, or gives its value.
template <class R>
class future {
 public:
  future(std::shared_ptr<task> t, std::shared_ptr<std::optional<R>> value) : task_(std::move(t)), value_(std::move(value)) {}
  R get() {
    task_->wait();
    if (auto f = task_->failure()) std::rethrow_exception(f);
    return std::move(**value_);
  }
  task& handle() { return *task_; }

 private:
  std::shared_ptr<task> task_;
  std::shared_ptr<std::optional<R>> value_;
};

template <class F, class R = std::invoke_result_t<F>>
future<R> run(tasks_core_module& module, std::string name, F work) {
  auto value = std::make_shared<std::optional<R>>();
  auto t = module.run(std::move(name), [value, work = std::move(work)]() mutable { value->emplace(work()); });
  return future<R>(std::move(t), std::move(value));
}

// The cancellation of the calling task; empty outside a task of the module.
QMO_MODULE_EXPORT std::shared_ptr<cancellation> get_this_taskcancellation();

namespace detail {
QMO_MODULE_EXPORT std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject();
QMO_MODULE_EXPORT std::shared_ptr<tasks_core_module> get_tasks_module();
}  // namespace detail
namespace performance_logger_detail {
QMO_MODULE_EXPORT std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject();
QMO_MODULE_EXPORT std::shared_ptr<tasks_performance_logger_module> get_tasks_performance_logger_module();
}  // namespace performance_logger_detail

}  // namespace qmo::tasklib
