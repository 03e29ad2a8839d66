// Running a function "on the secure desktop": Linux has no desktops to switch between, so what stays
// is the worker thread, the one-call-at-a-time rule and the fallback to a normal run.
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "base/boundary.h"
#include "pelbase/system.h"
#include "sys/core/errors.h"
#include "sys/core/win_codes.h"

namespace qmo::base {

namespace {

constinit std::atomic<int32_t> g_nesting{0};

struct call {
  PB_SECURE_DESKTOP_FUNCTION function;
  uintptr_t value;
  bool fallback;
  uint32_t result = 0;
};

uint32_t worker(call& c) {
  if (g_nesting.fetch_add(1) != 0) {
    g_nesting.fetch_sub(1);
    return sys::win::kSharingViolation;
  }
  // The user's desktop cannot be opened here, which is where the original gives up with 120.
  uint32_t result = sys::win::kCallNotImplemented;
  if (c.fallback) result = c.function(c.value);
  g_nesting.fetch_sub(1);
  return result;
}

}  // namespace

}  // namespace qmo::base

using namespace qmo;

PB_API uint32_t CallOnSecureDesktop(PB_SECURE_DESKTOP_FUNCTION function, uintptr_t value,
                                    bool run_normally_on_failure) noexcept {
  return static_cast<uint32_t>(boundary::guard("CallOnSecureDesktop", [&]() -> uint32_t {
    if (!function) return sys::win::kBadArguments;
    auto params = std::unique_ptr<base::call>(new (std::nothrow) base::call{function, value, run_normally_on_failure});
    if (!params) return sys::win::kNotEnoughMemory;
    std::thread thread;
    // A worker that cannot be started is the documented failure of this call, not an exception of the
    // library: the caller asked for the normal run in that case, or gets the code.
    try {
      thread = std::thread([p = params.get()] { p->result = base::worker(*p); });
    } catch (const std::system_error& e) {
      if (run_normally_on_failure) return function(value);
      return sys::win_error_from_errno(e.code().value());
    } catch (const std::bad_alloc&) {
      if (run_normally_on_failure) return function(value);
      return sys::win::kNotEnoughMemory;
    }
    // There is no window message queue to keep serving while the worker runs: a plain join.
    thread.join();
    return params->result;
  }));
}
