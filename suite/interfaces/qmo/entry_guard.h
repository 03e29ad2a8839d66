// The boundary of a suite library's C entry points: nothing escapes them.
//
//   return qmo::suite::guarded<int32_t>("cmnbInit", 8, 1359, [&] { ...; return 0; });
//
// An allocation failure answers on_bad_alloc, any other exception on_other. Either is reported at
// severity 7 through the Linux layer's diagnostics (sys/core/errors.h) as "<entry>: <message>", so
// that it reaches the library's log in a process where the library has installed its sink.
#pragma once
#include <new>

#include "sys/core/errors.h"

namespace qmo::suite {

template <typename R, typename F>
R guarded(const char* entry, R on_bad_alloc, R on_other, F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    sys::emit_current_exception(7, "base", entry);
    return on_bad_alloc;
  } catch (...) {
    sys::emit_current_exception(7, "base", entry);
    return on_other;
  }
}

}  // namespace qmo::suite
