// What the support report reads of the machine that only the system can tell: the kernel, the
// processor, file system space, network interfaces, locale names, process scheduling and loopback
// ports. Files of /proc and /sys are read by the report itself through the file service; these are
// the facts that take a system call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qmo::sys {

// uname: kernel name, release ("6.1.0-18-amd64"), machine ("x86_64"). 0 or the code.
struct kernel_facts {
  std::string name, release, version, machine;
};
[[nodiscard]] uint32_t kernel_facts_now(kernel_facts& out);

// The processor identification instruction (x86 and x86-64 only): false where there is none or
// the leaf is above the highest one the processor has.
struct cpuid_registers {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
[[nodiscard]] bool processor_id(uint32_t leaf, cpuid_registers& out) noexcept;

// Processors online, and clock ticks per second of the /proc times.
[[nodiscard]] uint32_t processor_count() noexcept;
[[nodiscard]] int64_t clock_ticks_per_second() noexcept;
// Bytes of a memory page.
[[nodiscard]] int64_t page_size() noexcept;

// Free (for unprivileged users) and total bytes of the file system holding `path`. 0 or the code.
[[nodiscard]] uint32_t volume_space(const std::string& path, uint64_t& free_bytes, uint64_t& total_bytes);

// The target of a symbolic link. 0 or the code (5 when the link may not be read, as for /proc/PID/exe
// of another user's process).
[[nodiscard]] uint32_t read_link(const std::string& path, std::string& target);

// Whether a thread or process runs under a real-time scheduling policy (FIFO or round robin), and
// whether under the idle policy.
struct scheduling {
  bool realtime = false;
  bool idle = false;
};
[[nodiscard]] uint32_t process_scheduling(int32_t pid, scheduling& out) noexcept;

// Addresses of the network interfaces (getifaddrs), IPv4 and IPv6 in text form.
struct interface_address {
  std::string interface;
  std::string address;
  uint32_t prefix_length = 0;
  bool ipv6 = false;
  bool up = false;
  bool loopback = false;
};
[[nodiscard]] uint32_t interface_addresses(std::vector<interface_address>& out);

// A TCP connection from an unbound socket to 127.0.0.1:port, closed at once: 0 when it was
// accepted, else the code of the failure (1225 when nothing listens).
[[nodiscard]] uint32_t connect_loopback(uint16_t port) noexcept;

// The native names of the country and of the language of a locale ("de_DE": "Deutschland",
// "Deutsch"), from the locale's address category. Empty when the locale is not installed or has none.
void locale_native_names(const std::string& locale, std::string& country, std::string& language);

}  // namespace qmo::sys
