#include "base/boundary.h"

#include "sys/crash/crash_signals.h"

namespace qmo::boundary {

namespace detail {
thread_local uint64_t t_exported_calls = 0;
thread_local bool t_crash_ready = false;

void prepare_thread_for_crashes() noexcept {
  // Before the crash guard is installed there is nothing to prepare for; asked again at the next call.
  if (!sys::crash_signals_installed()) return;
  t_crash_ready = sys::prepare_thread_for_crashes() == 0;
}
}  // namespace detail

int32_t code_of_current_exception(const char* what, const char* category) noexcept {
  log::write_current_exception(log::error, category, what ? what : "");
  try {
    throw;
  } catch (const exceptions::detail::base& e) {
    return e.code();
  } catch (...) {
    return kUnexpectedException;
  }
}

const char* message_of_current_exception() noexcept {
  // The rethrown exception is the one the caller's handler holds, so its text outlives this frame.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Nothing to log here: the guard logs every failure when it maps it to its code.
    return nullptr;
  }
}

}  // namespace qmo::boundary
