// The user and domain names of the process, and the service account check.
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/process_state.h"
#include "base/system_utils.h"
#include "base/text.h"
#include "pelbase/system.h"
#include "sys/security/accounts.h"
#include "sys/machine/system_facts.h"
#include "sys/text/utf.h"

namespace qmo::base {

namespace {
constinit std::mutex g_fill_lock;

void copy_truncated(char16_t* dst, size_t capacity, std::u16string_view src) {
  const size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
  std::memcpy(dst, src.data(), n * sizeof(char16_t));
  dst[n] = 0;
}
}  // namespace

void fill_user_caches() {
  // Concurrent first calls would otherwise write the same buffers at once; the lock costs nothing
  // next to the account lookup.
  std::lock_guard<std::mutex> guard(g_fill_lock);
  name_caches& caches = names();
  if (caches.user[0] != 0) return;
  const uint32_t uid = sys::process_uid();
  std::string user;
  if (sys::account_name(uid, user) != 0 || user.empty()) return;
  std::string domain;
  if (sys::service_account_of(uid) == sys::service_account::none) {
    if (sys::host_domain(domain) != 0) return;
    if (domain.empty()) {
      // Windows names a local account's domain after the computer.
      if (sys::host_name(domain) != 0) return;
      domain = domain.substr(0, domain.find('.'));
    }
  }
  const std::u16string wide_user = sys::utf8_to_utf16(user);
  // A name cut to the cache would be another account's name for all the caller knows: a name that
  // does not fit fails the look-up, and the caches stay as they were. The domain is made here from
  // the host's names, not looked up with the account, so it is only cut.
  if (wide_user.size() >= kUserNameChars) return;
  const std::u16string wide_domain = sys::utf8_to_utf16(domain);
  copy_truncated(caches.domain, kDomainNameChars, wide_domain);
  copy_truncated(caches.user, kUserNameChars, wide_user);
}

bool running_under_service_account() {
  return sys::service_account_of(sys::thread_uid()) != sys::service_account::none;
}

}  // namespace qmo::base

using namespace qmo;

// A failed lookup still answers with the cache, empty until a later call fills it.
PB_API const char16_t* basGetNetUser(void) noexcept {
  return boundary::guard_value<const char16_t*>("basGetNetUser", base::names().user, [] {
    base::fill_user_caches();
    return base::names().user;
  });
}

PB_API const char16_t* basGetNetDomain(void) noexcept {
  return boundary::guard_value<const char16_t*>("basGetNetDomain", base::names().domain, [] {
    base::fill_user_caches();
    return base::names().domain;
  });
}
