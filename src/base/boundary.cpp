#include "base/boundary.h"

namespace qmo::boundary::detail {

thread_local uint64_t t_exported_calls = 0;

int32_t code_of_current_exception(const char* function, const char* category) noexcept {
  try {
    throw;
  } catch (const exceptions::detail::base& e) {
    log::write_exception(log::error, category, e, function);
    return e.code();
  } catch (const std::exception& e) {
    log::write_exception(log::error, category, e, function);
    return kUnexpectedException;
  } catch (...) {
    log::write(log::error, category, std::string_view(function));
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

}  // namespace qmo::boundary::detail
