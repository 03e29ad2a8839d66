// The task module: a fixed pool of worker threads taking named tasks from one queue, and the
// performance logger that keeps per-name timings of finished tasks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "qmo/tasks.h"

namespace qmo::tasklib {
namespace {

class cancel_token final : public cancellation {
 public:
  bool is_canceled() const noexcept override { return canceled_.load(std::memory_order_acquire); }
  void cancel() noexcept override { canceled_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> canceled_{false};
};

thread_local std::shared_ptr<cancellation> t_current;

class task_impl final : public task {
 public:
  task_impl(std::string name, std::function<void()> work)
      : name_(std::move(name)), work_(std::move(work)), token_(std::make_shared<cancel_token>()) {}
  const std::string& name() const noexcept override { return name_; }
  std::shared_ptr<cancellation> token() const noexcept override { return token_; }
  void cancel() noexcept override { token_->cancel(); }
  bool done() const noexcept override {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
  }
  bool wait_for(std::chrono::milliseconds timeout) noexcept override {
    std::unique_lock<std::mutex> guard(lock_);
    return finished_.wait_for(guard, timeout, [this] { return done_; });
  }
  void wait() noexcept override {
    std::unique_lock<std::mutex> guard(lock_);
    finished_.wait(guard, [this] { return done_; });
  }
  std::exception_ptr failure() const noexcept override {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
  }

  void execute() noexcept {
    std::exception_ptr failure;
    if (token_->is_canceled()) {
      failure = std::make_exception_ptr(canceled_exception());
    } else {
      t_current = token_;
      try {
        work_();
      } catch (...) {
        // Not swallowed: every waiter of the task gets it rethrown.
        failure = std::current_exception();
      }
      t_current.reset();
    }
    work_ = nullptr;  // release what the work captured before waiters go on
    std::lock_guard<std::mutex> guard(lock_);
    failure_ = failure;
    done_ = true;
    finished_.notify_all();
  }

 private:
  std::string name_;
  std::function<void()> work_;
  std::shared_ptr<cancellation> token_;
  mutable std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;
  std::exception_ptr failure_;
};

class performance_logger;

// The one performance logger of the process while anyone holds it. The pool does not keep it alive:
// holding it would make the unload rule see the logger module as used by the task module.
// Both are trivially destructible on purpose: at exit this module's static destructors run before
// the at-exit actions that stop the pool, and the pool's threads look the logger up until then.
std::mutex g_logger_lock;
performance_logger* g_logger = nullptr;

class performance_logger final : public tasks_performance_logger_module,
                                 public std::enable_shared_from_this<performance_logger> {
 public:
  performance_logger() = default;
  ~performance_logger() override {
    std::lock_guard<std::mutex> guard(g_logger_lock);
    if (g_logger == this) g_logger = nullptr;
  }
  uint32_t GetInterfaceVersion() const noexcept override { return kInterfaceVersion; }
  void record(std::string_view task_name, uint64_t duration_ns) noexcept override {
    try {
      std::lock_guard<std::mutex> guard(lock_);
      task_timing& t = timings_[std::string(task_name)];
      t.name = task_name;
      ++t.count;
      t.total_ns += duration_ns;
      t.max_ns = std::max(t.max_ns, duration_ns);
    } catch (const std::bad_alloc&) {
      // The timings are best effort, and this module has no log to say so: a timing that finds no
      // memory to be kept in is left out, and the task it measured is not failed for it.
    }
  }
  std::vector<task_timing> timings() const override {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<task_timing> out;
    for (auto& [name, t] : timings_) out.push_back(t);
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, task_timing> timings_;
};

// While the lock is held a logger found in the slot still has its weak self (its destructor waits
// for the lock before members go), so an expired one simply yields nothing.
std::shared_ptr<performance_logger> shared_performance_logger(bool create) {
  std::lock_guard<std::mutex> guard(g_logger_lock);
  std::shared_ptr<performance_logger> logger = g_logger ? g_logger->weak_from_this().lock() : nullptr;
  if (!logger && create) {
    logger = std::make_shared<performance_logger>();
    g_logger = logger.get();
  }
  return logger;
}

class pool final : public tasks_core_module {
 public:
  pool() {
    size_t n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~pool() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      // Queued work never starts: it ends as cancelled so that waiters return.
      for (auto& t : queue_) t->cancel();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  uint32_t GetInterfaceVersion() const noexcept override { return kInterfaceVersion; }
  std::shared_ptr<task> run(std::string name, std::function<void()> work) override {
    auto t = std::make_shared<task_impl>(std::move(name), std::move(work));
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.push_back(t);
    }
    wake_.notify_one();
    return t;
  }
  size_t thread_count() const noexcept override { return threads_.size(); }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<task_impl> t;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      auto start = std::chrono::steady_clock::now();
      t->execute();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      if (auto logger = shared_performance_logger(false)) logger->record(t->name(), static_cast<uint64_t>(ns));
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<task_impl>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

std::shared_ptr<cancellation> get_this_taskcancellation() { return t_current; }

namespace detail {
std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject() {
  static auto lifetime = std::make_shared<mi::ModuleLifetime>();
  return lifetime;
}
std::shared_ptr<tasks_core_module> get_tasks_module() { return std::make_shared<pool>(); }
}  // namespace detail

namespace performance_logger_detail {
std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject() {
  static auto lifetime = std::make_shared<mi::ModuleLifetime>();
  return lifetime;
}
std::shared_ptr<tasks_performance_logger_module> get_tasks_performance_logger_module() {
  return shared_performance_logger(true);
}
}  // namespace performance_logger_detail

}  // namespace qmo::tasklib
