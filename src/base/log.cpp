#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "base/exceptions.h"
#include "base/lifetime.h"
#include "base/modules.h"
#include "base/text.h"
#include "sys/process/debugger.h"
#include "sys/core/errors.h"

namespace qmo::log {

namespace {
// Sink and context change together; a reader takes both under the lock. Messages are rare enough
// that a plain mutex costs nothing worth avoiding.
std::mutex g_lock;
sink g_sink;
std::atomic<bool> g_have_sink{false};

void diagnostic_to_log(int severity, const char* category, const char* text) noexcept {
  write(severity, category, std::string_view(text));
}

void ensure_diagnostics_routed() noexcept {
  static std::atomic<bool> routed{false};
  if (!routed.exchange(true)) sys::set_diagnostic_sink(&diagnostic_to_log);
}
}  // namespace

sink set_sink(sink s) noexcept {
  ensure_diagnostics_routed();
  std::lock_guard<std::mutex> guard(g_lock);
  sink previous = g_sink;
  g_sink = s;
  g_have_sink.store(s.fn != nullptr);
  return previous;
}

namespace {
// Set while this thread is inside the log module (or loading it), so that anything logged on the
// way is dropped instead of recursing.
thread_local bool t_in_module = false;

std::shared_ptr<ILogger> module_logger() noexcept {
  if (t_in_module || lifetime::exiting()) return nullptr;
  t_in_module = true;
  std::shared_ptr<ILogger> logger;
  try {
    if (auto module = mi::modules::log().get()) logger = module->GetLogger();
  } catch (...) {
    // Without the log module messages are dropped: logging never fails anything. The one place left
    // to say so is the debugger's output, once.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
      sys::debugger_output("pelbase: the log module is not available; messages are dropped\n");
  }
  t_in_module = false;
  return logger;
}
}  // namespace

bool available() noexcept { return g_have_sink.load(std::memory_order_relaxed) || module_logger() != nullptr; }

void write(int severity, const char* category, std::string_view text) noexcept {
  if (g_have_sink.load(std::memory_order_relaxed)) {
    sink s;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      s = g_sink;
    }
    if (s.fn) {
      s.fn(s.context, severity, category, text);
      return;
    }
  }
  if (auto logger = module_logger()) {
    t_in_module = true;
    logger->Write(severity, category, text);
    t_in_module = false;
  }
}

void flush() noexcept {
  if (auto logger = module_logger()) {
    t_in_module = true;
    logger->Flush();
    t_in_module = false;
  }
}

void write(int severity, const char* category, std::u16string_view text) noexcept {
  if (!available()) return;
  try {
    write(severity, category, std::string_view(to_narrow(text)));
  } catch (...) {
    // The conversion needs memory that is not there: the line says that a message was lost.
    write(severity, category, std::string_view("(a message was lost: it could not be converted)"));
  }
}

void write_exception(int severity, const char* category, const std::exception& e, std::string_view text) noexcept {
  if (!available()) return;
  try {
    std::string line(text);
    if (!line.empty()) line += ": ";
    line += e.what();
    if (auto* b = dynamic_cast<const exceptions::detail::base*>(&e)) {
      char code[32];
      snprintf(code, sizeof code, " (code %d)", b->code());
      line += code;
    }
    write(severity, category, std::string_view(line));
  } catch (...) {
    // The line could not be built (allocation): the text goes without the exception's message.
    write(severity, category, text);
  }
}

void write_current_exception(int severity, const char* category, std::string_view text) noexcept {
  if (!std::current_exception()) {
    write(severity, category, text);
    return;
  }
  try {
    throw;
  } catch (const std::exception& e) {
    write_exception(severity, category, e, text);
  } catch (...) {
    if (!available()) return;
    try {
      std::string line(text);
      line += line.empty() ? "unknown exception" : ": unknown exception";
      write(severity, category, std::string_view(line));
    } catch (const std::bad_alloc&) {
      write(severity, category, text);
    }
  }
}

void trace(std::string_view text) noexcept { write(progress, kCategoryInit, text); }

}  // namespace qmo::log
