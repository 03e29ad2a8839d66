// Who the process runs as: account names, the host's domain and the built-in service accounts.
//
// Windows has three built-in service accounts (local system, local service, network service). Here
// they are mapped from the effective user id:
//   0                                  local system     (root)
//   1 .. SYS_UID_MAX of /etc/login.defs local service    (system accounts that daemons run as;
//                                                        999 when login.defs does not say)
//   65534 (the overflow user "nobody")  network service  (the identity of unprivileged network daemons
//                                                        and of remote users squashed by NFS)
//   anything else                      no service account
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

enum class service_account : int {
  none = 0,
  local_system = 18,
  local_service = 19,
  network_service = 20,
};

// The classification above.
[[nodiscard]] service_account service_account_of(uint32_t uid) noexcept;
// The highest system account id: SYS_UID_MAX from the given login.defs text, 999 when absent.
[[nodiscard]] uint32_t sys_uid_max_from(std::string_view login_defs) noexcept;
// The same from /etc/login.defs, read once.
[[nodiscard]] uint32_t sys_uid_max() noexcept;

// The effective user id of the process. Never fails.
[[nodiscard]] uint32_t process_uid() noexcept;

// The effective user id of the calling thread from its own credentials, which a raw system call may
// have made differ from the rest of the process. Never fails.
[[nodiscard]] uint32_t thread_uid() noexcept;

// The account name of a user id. 0 and the name; 2 when the user database has no such account.
[[nodiscard]] uint32_t account_name(uint32_t uid, std::string& name);

// The host's domain: the NIS domain name when one is set, else the part of the host name after
// its first ".". 0 and the domain (possibly empty), or the code of the failure.
[[nodiscard]] uint32_t host_domain(std::string& domain);

}  // namespace qmo::sys
