// Network probes for the diagnostics: name resolution with a time-out and a cancel event, and ICMP
// echo over IPv4 and IPv6. Results use the Windows codes and the Windows family numbers (2 IPv4,
// 23 IPv6) that the diagnostics report.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sys/files/unique_fd.h"

namespace qmo::sys {

inline constexpr uint16_t kFamilyUnspecified = 0;
inline constexpr uint16_t kFamilyIpv4 = 2;
inline constexpr uint16_t kFamilyIpv6 = 23;

// An IPv4 address in the first 4 bytes, or an IPv6 address in all 16, in network order.
struct ip_address {
  uint16_t family = kFamilyUnspecified;
  std::array<uint8_t, 16> bytes{};
  friend bool operator==(const ip_address&, const ip_address&) = default;
};

// Dotted decimal for IPv4; for IPv6 the usual text form (longest run of zero groups as "::",
// ::ffff:a.b.c.d for IPv4-mapped addresses). Empty for an address of another family.
[[nodiscard]] std::string ip_address_text(const ip_address& address);
// Parses a numeric IPv4 or IPv6 address; false when the text is neither.
[[nodiscard]] bool parse_ip_address(const std::string& text, ip_address& out);

// A signal that another thread raises once and a waiting probe sees at once (an eventfd). The
// owner keeps it alive for as long as any probe may wait on it.
class wake_event {
 public:
  wake_event();
  // Safe from any thread, any number of times.
  void signal() noexcept;
  [[nodiscard]] bool signalled() const noexcept;
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  unique_fd fd_;
};

struct resolve_outcome {
  uint32_t code = 0;  // 0, the resolver's error as a Windows socket code, 1460 time-out, 1223 cancel
  std::vector<ip_address> addresses;
};

// Resolves `host` through the system resolver (glibc's getaddrinfo_a, so /etc/hosts, the name
// service switch and the resolver configuration apply as for every other program) for `family`
// (0 both, 2 IPv4, 23 IPv6). Returns when the lookup ends, after `timeout_ms`, or as soon as
// `cancel` (may be null) is signalled. A lookup that cannot be withdrawn finishes in the
// background and its result is dropped. Addresses are listed in the resolver's order, each once.
[[nodiscard]] resolve_outcome resolve_host(const std::string& host, uint16_t family,
                                           uint32_t timeout_ms, const wake_event* cancel);

// Windows IP_STATUS values of one echo.
inline constexpr uint32_t kIpSuccess = 0;
inline constexpr uint32_t kIpDestHostUnreachable = 11003;
inline constexpr uint32_t kIpRequestTimedOut = 11010;
inline constexpr uint32_t kIpTtlExpiredTransit = 11013;
inline constexpr uint32_t kIpGeneralFailure = 11050;

struct echo_reply {
  uint32_t status = kIpRequestTimedOut;
  ip_address from;            // who answered (the target, or a router for an expired TTL)
  uint32_t round_trip_ms = 0;
};

// One ICMP or ICMPv6 echo socket. It uses an unprivileged datagram socket where
// net.ipv4.ping_group_range admits the caller's group, else a raw socket (root or CAP_NET_RAW).
class icmp_socket {
 public:
  // 0, or 5 (access denied) when neither kind of socket is allowed, or the socket's error.
  [[nodiscard]] uint32_t open(uint16_t family);
  // Sends one echo request with `payload` and the hop limit `ttl` (0: the system's) and waits up to
  // `timeout_ms` for its reply or an error report about it. A failure to send gives its Windows code
  // as the result with the reply untouched; otherwise 0 and the reply's status.
  [[nodiscard]] uint32_t echo(const ip_address& to, std::span<const uint8_t> payload, int ttl,
                              uint32_t timeout_ms, echo_reply& reply);

 private:
  unique_fd fd_;
  uint16_t family_ = kFamilyUnspecified;
  bool raw_ = false;
  uint16_t id_ = 0;
  uint16_t sequence_ = 0;
};

// The DNS servers of the resolver configuration, in order: the "nameserver" lines of
// /etc/resolv.conf, and when that names only systemd-resolved's stub (127.0.0.53/54), the upstream
// servers that resolved lists in /run/systemd/resolve/resolv.conf. `resolv_conf` overrides the
// first file (tests). A missing file gives an empty list.
[[nodiscard]] std::vector<ip_address> dns_servers(const std::string& resolv_conf = {});

// --- request and response exchanges ------------------------------------------------------------
// Sockets for request and response exchanges with a remote service (the diagnostics' packet
// responder), and a loopback signal that ends their waits from another thread.

inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolUdp = 17;

// A TCP socket connected to itself over 127.0.0.1: another thread calls signal(), which makes it
// readable, so that a wait of exchange_socket that watches it ends at once.
class loopback_signal {
 public:
  enum class step { none, create, bind, name, connect };
  // 0, or the code of the step that failed (`failed` names it). Without a signal the exchanges can
  // still run; they only cannot be woken.
  [[nodiscard]] uint32_t open(step& failed);
  [[nodiscard]] bool is_open() const noexcept { return fd_.valid(); }
  // Sends "cancel" and its terminating zero. Safe from any thread while the object lives.
  void signal() noexcept;
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  unique_fd fd_;
};

enum class wait_outcome { readable, cancelled, timed_out, failed };

// One stream (TCP) or datagram (UDP) socket to one peer. A UDP socket is bound to its peer, so
// datagrams from anyone else never reach receive(). Blocking calls run on the caller's thread.
class exchange_socket {
 public:
  // protocol 6 or 17; family 2 or 23. 0 or the socket's error.
  [[nodiscard]] uint32_t open(uint16_t family, int protocol);
  // Connects to address:port. For TCP the wait is bounded by timeout_ms (1460) and ends as soon as
  // `cancel` (may be -1) is readable (1223). 0 or the error.
  [[nodiscard]] uint32_t connect(const ip_address& address, uint16_t port, uint32_t timeout_ms, int cancel);
  // Sends all of `data` (one datagram for UDP). 0 or the error.
  [[nodiscard]] uint32_t send(std::span<const uint8_t> data);
  // Waits until the socket is readable, `cancel` (may be -1) is readable, or timeout_ms passed.
  // `error` receives the code of a failed wait.
  [[nodiscard]] wait_outcome wait_readable(int cancel, uint32_t timeout_ms, uint32_t& error);
  // Receives into `into`: the number of bytes, 0 when the peer closed the connection, or -1 with
  // `error` set. A datagram longer than `into` is cut to its size.
  [[nodiscard]] long receive(std::span<uint8_t> into, uint32_t& error);

 private:
  unique_fd fd_;
  int protocol_ = 0;
};

}  // namespace qmo::sys
