// basFixNetworkStack and the host's catalog check.
#include "base/boundary.h"
#include "base/host_text.h"
#include "net/network_repair.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/net.h"
#include "sys/core/win_codes.h"

using namespace qmo;

// Passes `reset` as a plain flag with `check` off, so the catalogs are changed and, when a command
// is configured, the reset command runs; only `result` comes back, while `result32` and the list
// of changes are dropped.
PB_API int32_t basFixNetworkStack(uint32_t reset) noexcept {
  return boundary::guard(
      "basFixNetworkStack", [&]() -> uint32_t { return net_repair::fix_network_stack(reset != 0, false).result; },
      net_repair::kCategory);
}

PB_API int32_t pbhFixNetworkStack(uint32_t flags, char** text, char** failure) noexcept {
  // Cleared before anything else, so the caller finds null in `failure` unless the reporting
  // callback sets a message.
  if (failure) *failure = nullptr;
  return boundary::guard_reporting(
      "pbhFixNetworkStack",
      [failure](const char* message) noexcept {
        if (failure && message) *failure = host_text_or_null(message);
      },
      [&]() -> uint32_t {
        // Null `text` or any flag bit other than the two known ones is refused before `*text` is
        // written, so `text` is left untouched in that case.
        if (!text || (flags & ~(PBH_NETFIX_RESET | PBH_NETFIX_CHECK)) != 0) return sys::win::kInvalidParameter;
        *text = nullptr;
        const bool check = (flags & PBH_NETFIX_CHECK) != 0;
        const net_repair::stack_repair repair = net_repair::fix_network_stack((flags & PBH_NETFIX_RESET) != 0, check);
        *text = host_text(net_repair::describe(repair, check));
        return repair.result;
      },
      net_repair::kCategory);
}
