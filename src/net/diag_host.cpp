// The host's interface to the network diagnostics.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/boundary.h"
#include "base/host_text.h"
#include "net/net_diag.h"
#include "pelbase/internal/host_interface.h"
#include "sys/win_codes.h"

namespace {

using namespace qmo;

std::string address_lines(const std::vector<net_diag::address>& list) {
  std::string out;
  for (const auto& a : list) {
    out += a.family == net_diag::kFamilyIpv6 ? "IPv6 " : a.family == net_diag::kFamilyIpv4 ? "IPv4 " : "other ";
    out += a.text + "\n";
  }
  return out;
}

}  // namespace

PB_API int32_t pbhNetDiag(const char* test, const char* target, uint32_t timeout_ms, uint32_t count, char** text,
                          char** failure) noexcept {
  if (failure) *failure = nullptr;
  return boundary::guard_reporting(
      "pbhNetDiag",
      [failure](const char* message) noexcept {
        if (failure && message) *failure = strdup(message);
      },
      [&]() -> uint32_t {
        if (!text || !test) return sys::win::kInvalidParameter;
        *text = nullptr;
        const std::string name(test);
        auto executor = net_diag::diag_factory::create_test_executor();
        std::string out;
        if (name == "dns") {
          out = address_lines(executor->DnsServers());
        } else {
          if (!target || !*target) return sys::win::kInvalidParameter;
          const std::string host(target);
          if (name == "ping") {
            const net_diag::ping_result result = executor->Ping(host, timeout_ms, count, nullptr);
            if (result.result != 0 && result.sent == 0) return result.result;
            out = net_diag::ping_report(host, result);
          } else if (name == "trace") {
            net_diag::trace_option option;
            option.timeout_ms = timeout_ms;
            out = net_diag::collect_route_report(host, option);
          } else if (name == "resolve") {
            const net_diag::resolution result = executor->Resolve(host, timeout_ms, net_diag::kFamilyOther, nullptr);
            if (result.result != 0) return result.result;
            out = address_lines(result.addresses);
          } else {
            return sys::win::kInvalidParameter;
          }
        }
        *text = host_text(out);
        return 0;
      },
      net_diag::kCategory);
}
