/*
 * Thin wrappers over system calls for the support report: each fills or clears its output, maps a
 * failure to a Windows code through the error helpers, and falls back to a fixed value where
 * sysconf gives none.
 */
#include "sys/machine/machine_report.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <langinfo.h>
#include <locale.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cerrno>

#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/unique_fd.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

uint32_t kernel_facts_now(kernel_facts& out) {
  utsname u{};
  // The fields are copied only after uname succeeds, so out is untouched on failure.
  if (uname(&u) != 0) return last_win_error();
  out.name = u.sysname;
  out.release = u.release;
  out.version = u.version;
  out.machine = u.machine;
  return 0;
}

bool processor_id(uint32_t leaf, cpuid_registers& out) noexcept {
  // Cleared first so a false result leaves all registers zero.
  out = {};
#if defined(__x86_64__) || defined(__i386__)
  // __get_cpuid checks the leaf against the highest of its range (basic or extended).
  return __get_cpuid(leaf, &out.eax, &out.ebx, &out.ecx, &out.edx) != 0;
#else
  (void)leaf;
  return false;
#endif
}

uint32_t processor_count() noexcept {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // A non-positive answer from sysconf falls back to one processor.
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

int64_t clock_ticks_per_second() noexcept {
  const long n = sysconf(_SC_CLK_TCK);
  // 100 is used when the tick rate cannot be read.
  return n > 0 ? n : 100;
}

int64_t page_size() noexcept {
  const long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? n : 4096;
}

uint32_t volume_space(const std::string& path, uint64_t& free_bytes, uint64_t& total_bytes) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return path_error(errno, path);
  // f_bavail leaves out blocks reserved for the superuser; both counts are in f_frsize units, so
  // 1000 blocks of 4096 bytes make 4,096,000 bytes.
  free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return 0;
}

uint32_t read_link(const std::string& path, std::string& target) {
  target.clear();
  std::string buffer(256, '\0');
  for (;;) {
    // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
    // cut short and is read again with twice the room: 256, 512, and so on up to 65536.
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return path_error(errno, path);
    if (static_cast<size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return 0;
    }
    // A target that still fills 65536 bytes is given up as too long.
    if (buffer.size() >= 65536) return win::kFilenameExcedRange;
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t process_scheduling(int32_t pid, scheduling& out) noexcept {
  out = {};
  // A pid of 0 asks about the calling thread.
  const int policy = sched_getscheduler(pid);
  if (policy < 0) return last_win_error();
  out.realtime = policy == SCHED_FIFO || policy == SCHED_RR;
  out.idle = policy == SCHED_IDLE;
  return 0;
}

namespace {
uint32_t prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  const auto* bytes = mask->sa_family == AF_INET
                          ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const size_t size = mask->sa_family == AF_INET ? 4 : 16;
  uint32_t bits = 0;
  for (size_t i = 0; i < size; ++i) bits += static_cast<uint32_t>(__builtin_popcount(bytes[i]));
  return bits;
}
}  // namespace

uint32_t interface_addresses(std::vector<interface_address>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return last_win_error();
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Only IPv4 and IPv6 entries are kept; an entry without an address, or of another family, is
    // skipped.
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    interface_address item;
    item.interface = a->ifa_name ? a->ifa_name : "";
    item.ipv6 = a->ifa_addr->sa_family == AF_INET6;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = item.ipv6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr)
                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr);
    // An address that cannot be put into text is left out.
    if (!inet_ntop(a->ifa_addr->sa_family, addr, text, sizeof text)) continue;
    item.address = text;
    item.prefix_length = prefix_of(a->ifa_netmask);
    item.up = (a->ifa_flags & IFF_UP) != 0;
    item.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(item));
  }
  freeifaddrs(list);
  return 0;
}

uint32_t connect_loopback(uint16_t port) noexcept {
  unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return last_win_error();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Repeated only when a signal interrupts it; the socket closes when s goes out of scope,
  // whatever the outcome.
  while (connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINTR) return last_win_error();
  }
  return 0;
}

void locale_native_names(const std::string& locale, std::string& country, std::string& language) {
  country.clear();
  language.clear();
  std::string name = locale;
  if (name.empty() || name == "C" || name == "POSIX") return;
  // A bare name such as "de_DE" is tried as "de_DE.UTF-8" first, then as given.
  if (name.find('.') == std::string::npos) name += ".UTF-8";
  locale_t loc = newlocale(LC_ADDRESS_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (!loc) loc = newlocale(LC_ADDRESS_MASK, locale.c_str(), static_cast<locale_t>(nullptr));
  if (!loc) return;
  // These glibc items read the locale's LC_ADDRESS data; the strings belong to loc, so they are
  // copied before freelocale.
  if (const char* c = nl_langinfo_l(_NL_ADDRESS_COUNTRY_NAME, loc)) country = c;
  if (const char* l = nl_langinfo_l(_NL_ADDRESS_LANG_NAME, loc)) language = l;
  freelocale(loc);
}

}  // namespace qmo::sys
