// The log module: one rotating log file per program in the product's log folder,
// "<log folder>/<program>.log" (5 MiB, three older files kept). Each line carries the process and
// thread, the severity number and the category as given.
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>

#include <filesystem>
#include <mutex>

#include "qmo/log_module.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/process/debugger.h"
#include "sys/files/file_io.h"
#include "sys/text/utf.h"

namespace qmo::log {
namespace {

std::string program_name() {
  // The kernel's name of the process: at most 15 bytes and a line end.
  qmo::sys::file_head comm;
  std::string name;
  if (qmo::sys::read_file_head("/proc/self/comm", 64, comm) == 0) name = comm.bytes.substr(0, comm.bytes.find('\n'));
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name.empty() ? std::string("process") : name;
}

spdlog::level::level_enum level_of(int severity) {
  if (severity <= 0) return spdlog::level::trace;
  if (severity <= 2) return spdlog::level::debug;
  if (severity <= 4) return spdlog::level::info;
  if (severity <= 5) return spdlog::level::warn;
  if (severity <= 7) return spdlog::level::err;
  return spdlog::level::critical;
}

class file_logger final : public ILogger {
 public:
  explicit file_logger(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}
  // A line that cannot be written (a full disk, a removed folder) is lost: logging never fails its
  // caller, and the log cannot report its own failure. The debugger's output hears of it, once.
  void Write(int severity, const char* category, std::string_view text) noexcept override {
    try {
      logger_->log(level_of(severity), "[{}] [{}] {}", severity, category ? category : "", text);
      if (severity >= 7) logger_->flush();
    } catch (...) {
      report_failure();
    }
  }
  void Flush() noexcept override {
    try {
      logger_->flush();
    } catch (...) {
      report_failure();
    }
  }
  ~file_logger() override { Flush(); }

 private:
  void report_failure() noexcept {
    if (!failure_reported_.exchange(true)) sys::debugger_output("pelbase: the log file cannot be written; lines are lost\n");
  }

  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<bool> failure_reported_{false};
};

class log_module final : public detail::ILogModule {
 public:
  uint32_t GetInterfaceVersion() const noexcept override { return kInterfaceVersion; }
  std::shared_ptr<ILogger> GetLogger() noexcept override {
    std::lock_guard<std::mutex> guard(lock_);
    if (logger_) return logger_;
    const auto now = std::chrono::steady_clock::now();
    if (now < retry_after_) return nullptr;
    // No folder or no permission: messages are dropped until the next try a little later.
    retry_after_ = now + kRetryPause;
    try {
      const char16_t* folder = fsGetNorveLogPath();
      if (!folder || !*folder) return nullptr;
      std::filesystem::path dir = sys::utf16_to_utf8(folder);
      // Only the log folder itself is made: the data folder belongs to the installation, and
      // initialisation checks that it exists. A failure shows in the open below.
      (void)sys::create_folder(dir.string());
      const std::string file = (dir / (program_name() + ".log")).string();
      // Asked once here: the sink retries a failing open several times with pauses, which a process
      // that may not write the machine's log folder would pay for on every message.
      bool writable = false;
      if (sys::ensure_file(file, 0644, writable) != 0 || !writable) return nullptr;
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, 5 * 1024 * 1024, 3);
      // Not registered with spdlog's registry: the registry is process-wide state this module must
      // not share with a host that uses spdlog itself.
      auto logger = std::make_shared<spdlog::logger>("pelbase", std::move(sink));
      logger->set_level(spdlog::level::trace);
      logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%P:%t] %v");
      logger_ = std::make_shared<file_logger>(std::move(logger));
    } catch (...) {
      // The file could be opened but not the logger on it: the log cannot report that itself.
      sys::debugger_output("pelbase: the log file cannot be opened; messages are dropped\n");
    }
    return logger_;
  }

 private:
  static constexpr std::chrono::seconds kRetryPause{30};
  std::mutex lock_;
  std::shared_ptr<ILogger> logger_;
  std::chrono::steady_clock::time_point retry_after_{};
};

}  // namespace

namespace detail {
std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject() {
  static auto lifetime = std::make_shared<mi::ModuleLifetime>();
  return lifetime;
}
std::shared_ptr<ILogModule> AcquireLogModule() { return std::make_shared<log_module>(); }
}  // namespace detail

}  // namespace qmo::log
