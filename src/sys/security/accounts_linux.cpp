/*
 * Answers who the process runs as, using the kernel's user ids, the password database,
 * /etc/login.defs and the host's names. service_account_of compares an id with root, the overflow
 * id and the highest system id. That last limit comes from sys_uid_max, which parses login.defs
 * once through sys_uid_max_from and keeps the result for the life of the process.
 */
#include "sys/security/accounts.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/machine/system_facts.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {
constexpr uint32_t kOverflowUid = 65534;
constexpr uint32_t kDefaultSysUidMax = 999;
// login.defs is a few kilobytes; more is not one.
constexpr size_t kMaxLoginDefsSize = 1u << 20;
}  // namespace

// Takes the first line that, after leading blanks, starts with SYS_UID_MAX followed by a blank and
// at least one digit. "  SYS_UID_MAX\t499" gives 499, while "SYS_UID_MAXIMUM 5", "#SYS_UID_MAX 5"
// and "SYS_UID_MAX abc" are skipped and the search goes on.
uint32_t sys_uid_max_from(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "SYS_UID_MAX";
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t value = 0;
    size_t digits = 0;
    // Stops one digit after the value passes 0xFFFFFFFF, so 4294967296 is rejected below without
    // the 64-bit value overflowing. Digits end at the first other character, so "600 # note" gives
    // 600.
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && value <= 0xFFFFFFFFu) {
      value = value * 10 + static_cast<uint64_t>(line[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 0xFFFFFFFFu) continue;
    return static_cast<uint32_t>(value);
  }
  return kDefaultSysUidMax;
}

uint32_t sys_uid_max() noexcept {
  // A function-local static is initialized once even when threads race, so the file is read at
  // most once.
  static const uint32_t value = [] {
    try {
      std::string text;
      if (read_whole_file("/etc/login.defs", text, kMaxLoginDefsSize) != 0) return kDefaultSysUidMax;
      return sys_uid_max_from(text);
    } catch (...) {
      // The system's usual limit serves as well as the configured one for telling service accounts.
      emit_current_exception(5, "base", "Reading /etc/login.defs");
      return kDefaultSysUidMax;
    }
  }();
  return value;
}

service_account service_account_of(uint32_t uid) noexcept {
  // The overflow id is tested before the system range, so 65534 is network service even when
  // SYS_UID_MAX is larger.
  if (uid == 0) return service_account::local_system;
  if (uid == kOverflowUid) return service_account::network_service;
  if (uid <= sys_uid_max()) return service_account::local_service;
  return service_account::none;
}

uint32_t process_uid() noexcept { return static_cast<uint32_t>(geteuid()); }

uint32_t thread_uid() noexcept {
  // The kernel keeps credentials per thread and answers this call from the caller's own; the C
  // library's wrapper is the same call, but going to the kernel directly says that it is meant.
  return static_cast<uint32_t>(syscall(SYS_geteuid));
}

uint32_t account_name(uint32_t uid, std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc;
  // The buffer doubles from 16 KiB while the lookup reports ERANGE, up to 1 MiB. An ERANGE at 1
  // MiB is returned as its code.
  while ((rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0) return win_error_from_errno(rc);
  // getpwuid_r returns 0 with a null result when the id has no entry.
  if (!result || !result->pw_name) return win::kFileNotFound;
  name = result->pw_name;
  return 0;
}

uint32_t host_domain(std::string& domain) {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name is
  // cut. "(none)" is what Linux reports when no NIS domain is set.
  if (getdomainname(buf, sizeof buf - 1) == 0 && buf[0] && strcmp(buf, "(none)") != 0) {
    domain = buf;
    return 0;
  }
  std::string host;
  if (const uint32_t rc = host_name(host); rc != 0) return rc;
  const size_t dot = host.find('.');
  // For "alpha.beta.gamma" this gives "beta.gamma"; a host name without a dot gives an empty
  // domain.
  domain = dot == std::string::npos ? "" : host.substr(dot + 1);
  return 0;
}

}  // namespace qmo::sys
