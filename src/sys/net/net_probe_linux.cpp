/*
 * Implements the probes with Linux sockets and glibc. resolve_host starts a getaddrinfo_a lookup
 * held in a shared lookup object; its completion thread signals an eventfd, and the caller polls
 * that eventfd together with the optional cancel event until a deadline. icmp_socket tries a
 * datagram ICMP socket and falls back to a raw one, builds each echo request itself, and matches
 * replies or error-queue reports by sequence (and identifier on raw sockets). dns_servers reads
 * nameserver lines from resolv.conf files. exchange_socket and loopback_signal wrap TCP and UDP
 * sockets whose waits also poll a descriptor that another thread can make readable.
 */
#include "sys/net/net_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/text/trim.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {

// Windows socket codes of the resolver's failures, as callers of the Windows resolver see them.
constexpr uint32_t kWsaHostNotFound = 11001;
constexpr uint32_t kWsaTryAgain = 11002;
constexpr uint32_t kWsaNoRecovery = 11003;
constexpr uint32_t kWsaAddressFamily = 10047;

// Maps getaddrinfo error codes to the Windows socket codes above. EAI_SYSTEM keeps its cause in
// errno, so it goes through last_win_error, and any code not listed becomes an internal error.
uint32_t gai_to_win(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
    case EAI_FAMILY: return kWsaAddressFamily;
    case EAI_MEMORY: return win::kNotEnoughMemory;
    case EAI_SYSTEM: return last_win_error();
    default: return win::kInternalError;
  }
}

// Anything other than AF_INET or AF_INET6 leaves the family unspecified and the bytes zero;
// resolve_host skips such entries.
ip_address from_sockaddr(const sockaddr* sa) {
  ip_address out;
  if (sa->sa_family == AF_INET) {
    out.family = kFamilyIpv4;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    out.family = kFamilyIpv6;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return out;
}

// Returns a zeroed address of the right family with its length. The port stays zero for the caller
// to set. Any family other than IPv4, including unspecified, is written as IPv6.
socklen_t to_sockaddr(const ip_address& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.family == kFamilyIpv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// One asynchronous lookup. The completion thread of getaddrinfo_a and the caller share it: a caller
// that stops waiting (time-out, cancel) leaves it to the completion when the lookup cannot be
// withdrawn any more.
struct lookup {
  // The lookup owns the name because request.ar_name points into it for as long as the lookup may
  // run.
  std::string host;
  addrinfo hints{};
  gaicb request{};
  // getaddrinfo_a takes an array of request pointers; this one-element array holds &request.
  gaicb* list[1]{};
  wake_event done;
  std::shared_ptr<lookup> self;  // held while the completion may still run
  // Whichever side releases the last reference frees the resolver's result, so an abandoned lookup
  // still frees its addresses.
  ~lookup() {
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
};

// Runs on a thread that glibc starts for SIGEV_THREAD once the lookup ends. Moving self out clears
// the self-reference and keeps the object alive through the signal. The local `keep` may then be
// the last owner and destroy it.
void lookup_finished(sigval value) {
  auto* item = static_cast<lookup*>(value.sival_ptr);
  // The copy keeps the lookup alive until this thread is done with it, whoever drops the last
  // other reference.
  std::shared_ptr<lookup> keep = std::move(item->self);
  keep->done.signal();
}

// A steady clock, so deadlines do not move when the wall clock changes.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until `fd` is readable, `cancel` (may be -1) is readable, or `deadline_ms` passes:
// 1 readable, 2 cancel, 0 time-out, -1 error (errno set).
int wait_readable(int fd, int cancel, int64_t deadline_ms) {
  // The remaining time is worked out again each round, so a poll interrupted by a signal (EINTR)
  // resumes with what is left, not the full time-out.
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return 0;
    // The time is capped at 2^30 ms so it fits poll's int argument. With cancel at -1, only the
    // first entry is polled.
    const int rc = poll(fds, cancel >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc == 0) return 0;
    // Cancel is checked first, so when both descriptors are ready the outcome is cancellation.
    if (cancel >= 0 && (fds[1].revents & POLLIN) != 0) return 2;
    // Any event on fd, POLLERR and POLLHUP included, counts as readable.
    if (fds[0].revents != 0) return 1;
  }
}

// Internet checksum. It adds big-endian 16-bit words, pads an odd last byte with a zero low byte,
// folds the carries back in and inverts the result. Example: a sum of 0x1ABCD folds to 0xABCD +
// 0x1 = 0xABCE, whose complement is 0x5431. htons puts it in network order for a byte copy into
// the packet.
uint16_t checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

}  // namespace

std::string ip_address_text(const ip_address& address) {
  // The buffer starts zeroed, so an address of an unspecified family yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == kFamilyIpv4) {
    inet_ntop(AF_INET, address.bytes.data(), text, sizeof text);
  } else if (address.family == kFamilyIpv6) {
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  }
  return text;
}

bool parse_ip_address(const std::string& text, ip_address& out) {
  ip_address parsed;
  if (inet_pton(AF_INET, text.c_str(), parsed.bytes.data()) == 1) {
    parsed.family = kFamilyIpv4;
  } else if (inet_pton(AF_INET6, text.c_str(), parsed.bytes.data()) == 1) {
    parsed.family = kFamilyIpv6;
  } else {
    return false;
  }
  out = parsed;
  return true;
}

// A non-blocking eventfd whose counter starts at 0. If creation fails, fd() is negative, which
// resolve_host checks.
wake_event::wake_event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void wake_event::signal() noexcept {
  const uint64_t one = 1;
  // A full counter still reads as signalled, so a failed write loses nothing.
  (void)!write(fd_.get(), &one, sizeof one);
}

// A poll with a zero time-out: true while the counter is non-zero. Nothing here reads the counter,
// so once raised the event stays signalled.
bool wake_event::signalled() const noexcept {
  pollfd fds{fd_.get(), POLLIN, 0};
  return poll(&fds, 1, 0) == 1;
}

resolve_outcome resolve_host(const std::string& host, uint16_t family, uint32_t timeout_ms,
                             const wake_event* cancel) {
  resolve_outcome out;
  // An already cancelled caller gets 1223 without any lookup being started.
  if (cancel != nullptr && cancel->signalled()) {
    out.code = win::kCancelled;
    return out;
  }
  // Heap-allocated and shared so that the completion thread can outlive this call.
  auto item = std::make_shared<lookup>();
  if (item->done.fd() < 0) {
    out.code = last_win_error();
    return out;
  }
  item->host = host;
  item->hints.ai_family = family == kFamilyIpv4 ? AF_INET : family == kFamilyIpv6 ? AF_INET6 : AF_UNSPEC;
  // Mapping 2 to AF_INET, 23 to AF_INET6 and anything else (0 included) to AF_UNSPEC, which asks
  // for both.
  item->hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  item->request.ar_name = item->host.c_str();
  item->request.ar_request = &item->hints;
  item->list[0] = &item->request;
  // A self-reference that the completion releases; it keeps the lookup alive even if this function
  // returns first.
  item->self = item;
  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  // The raw pointer stays valid for the completion because `self` holds a reference until
  // lookup_finished takes it.
  notify.sigev_value.sival_ptr = item.get();
  notify.sigev_notify_function = lookup_finished;
  const int started = getaddrinfo_a(GAI_NOWAIT, item->list, 1, &notify);
  if (started != 0) {
    // The lookup never started, so no completion will drop the self-reference; without this reset
    // the object would keep itself alive.
    item->self.reset();
    out.code = gai_to_win(started);
    return out;
  }
  // The deadline runs from now: timeout_ms 5000 gives now_ms() + 5000.
  const int woke = wait_readable(item->done.fd(), cancel != nullptr ? cancel->fd() : -1,
                                 now_ms() + static_cast<int64_t>(timeout_ms));
  if (woke != 1) {
    // A request withdrawn before it ran never calls its completion, so its reference is ours to
    // drop; one already running finishes on its own thread and drops it there.
    if (gai_cancel(&item->request) == EAI_CANCELED) item->self.reset();
    // woke is 2 for cancel, 0 for time-out and -1 for a poll failure, whose errno last_win_error
    // converts.
    out.code = woke == 2 ? win::kCancelled : woke == 0 ? win::kTimeout : last_win_error();
    return out;
  }
  // Reached only after `done` was signalled, so gai_error gives the final status of a finished
  // lookup.
  const int rc = gai_error(&item->request);
  if (rc != 0) {
    out.code = gai_to_win(rc);
    return out;
  }
  // The SOCK_STREAM hint already avoids one entry per socket type. This scan drops any remaining
  // repeats, keeps the first occurrence in the resolver's order, and costs time quadratic in the
  // count.
  for (const addrinfo* ai = item->request.ar_result; ai != nullptr; ai = ai->ai_next) {
    const ip_address address = from_sockaddr(ai->ai_addr);
    if (address.family == kFamilyUnspecified) continue;
    bool seen = false;
    for (const auto& known : out.addresses) seen = seen || known == address;
    if (!seen) out.addresses.push_back(address);
  }
  return out;
}

uint32_t icmp_socket::open(uint16_t family) {
  if (family != kFamilyIpv4 && family != kFamilyIpv6) return win::kInvalidParameter;
  const int domain = family == kFamilyIpv4 ? AF_INET : AF_INET6;
  const int protocol = family == kFamilyIpv4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  fd_.reset(socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
  // Reset before the attempts so that a reopened socket does not keep an earlier raw flag.
  raw_ = false;
  if (!fd_) {
    const int datagram_error = errno;
    fd_.reset(socket(domain, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (!fd_) {
      // When both attempts fail, a permission refusal of the raw socket gives access denied.
      // Otherwise the datagram socket's error is reported, again as access denied when it was a
      // permission refusal.
      const int err = errno == EPERM || errno == EACCES ? errno : datagram_error;
      return err == EPERM || err == EACCES ? win::kAccessDenied : win_error_from_errno(err);
    }
    raw_ = true;
  }
  family_ = family;
  // Errors about our probes (an expired hop limit, an unreachable host) come back on the error
  // queue of a datagram socket; a raw socket sees them as ordinary ICMP messages.
  const int on = 1;
  if (family == kFamilyIpv4) {
    (void)setsockopt(fd_.get(), SOL_IP, IP_RECVERR, &on, sizeof on);
  } else {
    (void)setsockopt(fd_.get(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
  }
  // Mixes the process id with this object's address. It is checked against replies only on raw
  // sockets.
  id_ = static_cast<uint16_t>(getpid() ^ reinterpret_cast<uintptr_t>(this));
  return 0;
}

uint32_t icmp_socket::echo(const ip_address& to, std::span<const uint8_t> payload, int ttl,
                           uint32_t timeout_ms, echo_reply& reply) {
  // Rejects a socket that is not open and an address whose family differs from the one the socket
  // was opened with.
  if (!fd_ || to.family != family_) return win::kInvalidParameter;
  const bool v4 = family_ == kFamilyIpv4;
  // A ttl of 0 or below leaves the hop limit as it is, including a value set by an earlier call on
  // this socket.
  if (ttl > 0) {
    const int rc = v4 ? setsockopt(fd_.get(), SOL_IP, IP_TTL, &ttl, sizeof ttl)
                      : setsockopt(fd_.get(), SOL_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    if (rc != 0) return last_win_error();
  }
  // Pre-increment, so the first request carries sequence 1; after 65535 it wraps to 0.
  const uint16_t sequence = ++sequence_;
  // An 8-byte ICMP header (type, code, checksum, identifier, sequence) followed by the payload.
  // Code and checksum start at zero.
  std::vector<uint8_t> packet(8 + payload.size());
  packet[0] = static_cast<uint8_t>(v4 ? int{ICMP_ECHO} : int{ICMP6_ECHO_REQUEST});
  const uint16_t id_net = htons(id_);
  const uint16_t seq_net = htons(sequence);
  std::memcpy(&packet[4], &id_net, 2);
  std::memcpy(&packet[6], &seq_net, 2);
  if (!payload.empty()) std::memcpy(&packet[8], payload.data(), payload.size());
  // The kernel fills the checksum of ICMPv6 and of datagram sockets; raw ICMPv4 needs ours.
  if (v4 && raw_) {
    const uint16_t sum = checksum(packet.data(), packet.size());
    std::memcpy(&packet[2], &sum, 2);
  }
  sockaddr_storage target{};
  const socklen_t target_size = to_sockaddr(to, target);
  // The clock starts before sendto, so the round trip includes the send.
  const int64_t sent_at = now_ms();
  if (sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
             target_size) < 0) {
    // The send failed: the reply is still untouched here, as the header promises.
    return last_win_error();
  }
  const int64_t deadline = sent_at + static_cast<int64_t>(timeout_ms);
  // Reset to its defaults, whose status is kIpRequestTimedOut, so any later return of 0 on
  // time-out reports that status.
  reply = echo_reply{};
  for (;;) {
    pollfd fds{fd_.get(), POLLIN, 0};
    const int64_t left = deadline - now_ms();
    // A time-out returns 0 with the default reply, not an error code.
    if (left <= 0) return 0;
    const int rc = poll(&fds, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return last_win_error();
    if (rc == 0) return 0;
    if ((fds.revents & POLLERR) != 0) {
      // An error report about one of our probes: read who sent it and why.
      uint8_t data[1500];
      uint8_t control[512];
      sockaddr_storage peer{};
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_name = &peer;
      msg.msg_namelen = sizeof peer;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // A failed read of the error queue is ignored and the wait resumes.
      if (recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        const bool is_err = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
        if (!is_err) continue;
        sock_extended_err err{};
        std::memcpy(&err, CMSG_DATA(c), sizeof err);
        // Only reports caused by incoming ICMP or ICMPv6 messages count; errors raised locally are
        // skipped.
        if (err.ee_origin != SO_EE_ORIGIN_ICMP && err.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
        // SO_EE_OFFENDER gives the address stored after the extended error: the sender of the ICMP
        // message, such as the router whose hop limit expired.
        reply.from = from_sockaddr(SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))));
        const bool expired = v4 ? err.ee_type == ICMP_TIME_EXCEEDED : err.ee_type == ICMP6_TIME_EXCEEDED;
        // Any other ICMP error type, for example destination unreachable, is reported as host
        // unreachable.
        reply.status = expired ? kIpTtlExpiredTransit : kIpDestHostUnreachable;
        reply.round_trip_ms = static_cast<uint32_t>(now_ms() - sent_at);
        return 0;
      }
      continue;
    }
    uint8_t data[1500];
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    // No error is pending, so an ordinary packet is read without blocking.
    const ssize_t got = recvfrom(fd_.get(), data, sizeof data, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&peer), &peer_size);
    // A failed read is skipped and the wait goes on until the deadline.
    if (got < 0) continue;
    size_t offset = 0;
    if (v4 && raw_) {
      // A raw IPv4 socket hands over the IP header too.
      if (got < 20) continue;
      // The low nibble of the first byte counts 32-bit words: 0x45 gives 5 × 4 = 20 bytes of IP
      // header to skip.
      offset = static_cast<size_t>(data[0] & 0x0F) * 4;
    }
    // Too short to hold an 8-byte ICMP header, so it is ignored.
    if (static_cast<size_t>(got) < offset + 8) continue;
    const uint8_t* icmp = data + offset;
    const size_t icmp_size = static_cast<size_t>(got) - offset;
    const uint8_t type = icmp[0];
    const bool is_reply = v4 ? type == ICMP_ECHOREPLY : type == ICMP6_ECHO_REPLY;
    const bool expired = v4 ? type == ICMP_TIME_EXCEEDED : type == ICMP6_TIME_EXCEEDED;
    const bool unreachable = v4 ? type == ICMP_DEST_UNREACH : type == ICMP6_DST_UNREACH;
    const uint8_t* echo_header = icmp;
    // Example for IPv4: after the 8-byte ICMP header comes a quoted IP header of 20 bytes (0x45),
    // so the echo header starts at 28. For IPv6 the quoted header is a fixed 40 bytes, which puts
    // it at 48.
    if ((expired || unreachable) && raw_) {
      // The error quotes our request: the offending IP header (IPv4 only, variable length) and
      // the first 8 bytes of the echo request.
      size_t inner = 8;
      if (v4) {
        if (icmp_size < inner + 20) continue;
        inner += static_cast<size_t>(icmp[inner] & 0x0F) * 4;
      } else {
        inner += 40;
      }
      if (icmp_size < inner + 8) continue;
      echo_header = icmp + inner;
    } else if (!is_reply) {
      // Anything else is ignored: other ICMP traffic on a raw socket, and non-replies on a
      // datagram socket, whose errors arrive through the error queue.
      continue;
    }
    uint16_t seen_seq = 0;
    uint16_t seen_id = 0;
    std::memcpy(&seen_id, echo_header + 4, 2);
    std::memcpy(&seen_seq, echo_header + 6, 2);
    // A datagram socket's identifier is the kernel's choice and its replies are ours already.
    if (ntohs(seen_seq) != sequence || (raw_ && ntohs(seen_id) != id_)) continue;
    // For an error message read from a raw socket, the peer is the router or host that sent it,
    // not the target.
    reply.from = from_sockaddr(reinterpret_cast<sockaddr*>(&peer));
    // Example: an ICMPv4 type 11 (time exceeded) that quotes our sequence gives
    // kIpTtlExpiredTransit.
    reply.status = is_reply ? kIpSuccess : expired ? kIpTtlExpiredTransit : kIpDestHostUnreachable;
    reply.round_trip_ms = static_cast<uint32_t>(now_ms() - sent_at);
    return 0;
  }
}

std::vector<ip_address> dns_servers(const std::string& resolv_conf) {
  const auto read_servers = [](const std::string& path) {
    std::vector<ip_address> servers;
    std::string text;
    // Any failure of read_whole_file gives an empty list for that path.
    if (read_whole_file(path, text, 1 << 20) != 0) return servers;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      line = trim_front(line, " \t");
      constexpr std::string_view kKey = "nameserver";
      if (line.substr(0, kKey.size()) != kKey || line.size() == kKey.size()) continue;
      if (line[kKey.size()] != ' ' && line[kKey.size()] != '\t') continue;
      std::string_view value = trim_back(trim_front(line.substr(kKey.size()), " \t"), " \t\r");
      // A scoped IPv6 server ("fe80::1%eth0") keeps its address; the scope means nothing here.
      value = value.substr(0, value.find('%'));
      ip_address address;
      // Values that do not parse as numeric addresses are skipped silently.
      if (parse_ip_address(std::string(value), address)) servers.push_back(address);
    }
    return servers;
  };
  std::vector<ip_address> servers = read_servers(resolv_conf.empty() ? "/etc/resolv.conf" : resolv_conf);
  const auto is_stub = [](const ip_address& a) {
    return a.family == kFamilyIpv4 && a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 &&
           (a.bytes[3] == 53 || a.bytes[3] == 54);
  };
  // Starts false for an empty list, so a file without servers never triggers the fallback.
  bool only_stub = !servers.empty();
  for (const auto& s : servers) only_stub = only_stub && is_stub(s);
  // The fallback applies only when the system file was read, not an overridden path. If resolved's
  // list is empty, the stub addresses are returned as they are.
  if (only_stub && resolv_conf.empty()) {
    std::vector<ip_address> upstream = read_servers("/run/systemd/resolve/resolv.conf");
    if (!upstream.empty()) return upstream;
  }
  return servers;
}

// --- request and response exchanges ----------------------------------------------------------------

namespace {

// poll() on one or two descriptors for at most timeout_ms in all, resumed after a signal.
int poll_for(pollfd* fds, nfds_t count, uint32_t timeout_ms) {
  // The deadline is fixed once, so a restart after EINTR uses the remaining time. A negative
  // remainder clamps to 0, which gives one last check without blocking.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(fds, count, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

uint32_t loopback_signal::open(step& failed) {
  // `failed` is set before each step, so an early return names the step that failed; it becomes
  // none only on success.
  failed = step::create;
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return last_win_error();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Port 0 lets the kernel choose one; getsockname then reads it back, so the socket can connect
  // to its own address.
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  failed = step::bind;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return last_win_error();
  failed = step::name;
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return last_win_error();
  // A TCP socket that connects to its own address completes a simultaneous open with itself: what
  // it sends, it reads back.
  failed = step::connect;
  int rc;
  // A connect interrupted by a signal is retried.
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_win_error();
  failed = step::none;
  // Kept only after every step succeeds; on failure the local unique_fd closes the socket.
  fd_ = std::move(fd);
  return 0;
}

void loopback_signal::signal() noexcept {
  if (!fd_) return;
  static constexpr char kText[] = "cancel";
  // MSG_DONTWAIT so that signal never blocks, and MSG_NOSIGNAL so a broken connection returns an
  // error instead of raising SIGPIPE. sizeof kText is 7, the zero included.
  [[maybe_unused]] const ssize_t sent = ::send(fd_.get(), kText, sizeof kText, MSG_NOSIGNAL | MSG_DONTWAIT);
}

uint32_t exchange_socket::open(uint16_t family, int protocol) {
  if ((family != kFamilyIpv4 && family != kFamilyIpv6) || (protocol != kProtocolTcp && protocol != kProtocolUdp))
    return win::kInvalidParameter;
  const int type = protocol == kProtocolTcp ? SOCK_STREAM : SOCK_DGRAM;
  // The protocol numbers 6 and 17 are passed straight to socket() as IPPROTO_TCP and IPPROTO_UDP.
  unique_fd fd(::socket(family == kFamilyIpv4 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, protocol));
  if (!fd) return last_win_error();
  // Replaces any earlier socket only once the new one exists.
  fd_ = std::move(fd);
  protocol_ = protocol;
  return 0;
}

uint32_t exchange_socket::connect(const ip_address& address, uint16_t port, uint32_t timeout_ms, int cancel) {
  if (!fd_) return win::kInvalidHandle;
  sockaddr_storage peer{};
  const socklen_t length = to_sockaddr(address, peer);
  // The port goes in after to_sockaddr, which leaves it zero.
  if (address.family == kFamilyIpv4) {
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(port);
  }
  if (protocol_ == kProtocolUdp) {
    // Fixing the peer makes the kernel drop datagrams of any other sender.
    return ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&peer), length) == 0 ? 0 : last_win_error();
  }
  // A blocking connect to a host that drops the packets would hold the caller for minutes and
  // could not be cancelled.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // Switched to non-blocking so that the wait below can be bounded and cancelled.
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return last_win_error();
  uint32_t result = 0;
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the connect also
    // goes on in the background, so both wait for writability.
    if (errno != EINPROGRESS && errno != EINTR) {
      result = last_win_error();
    } else {
      pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {cancel, POLLIN, 0}};
      const int rc = poll_for(fds, cancel >= 0 ? 2 : 1, timeout_ms);
      if (rc < 0) {
        result = last_win_error();
      } else if (cancel >= 0 && (fds[1].revents & POLLIN) != 0) {
        result = win::kCancelled;
      } else if (rc == 0) {
        result = win::kTimeout;
      } else {
        int error = 0;
        socklen_t size = sizeof error;
        // Once the socket is writable, SO_ERROR gives the outcome of the attempt: 0 when
        // connected, otherwise, for example, ECONNREFUSED.
        if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) result = win_error_from_errno(error);
      }
    }
  }
  // Restores the original flags after a successful connect, so send and receive block on the
  // caller's thread again.
  if (result == 0 && ::fcntl(fd_.get(), F_SETFL, flags) != 0) result = last_win_error();
  return result;
}

uint32_t exchange_socket::send(std::span<const uint8_t> data) {
  if (!fd_) return win::kInvalidHandle;
  size_t done = 0;
  // TCP loops because send may write only part of the data. UDP sends once, as one datagram. EINTR
  // retries the same remainder, and empty data still makes one send call.
  do {
    const ssize_t sent = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return last_win_error();
    }
    done += static_cast<size_t>(sent);
  } while (done < data.size() && protocol_ == kProtocolTcp);
  return 0;
}

// Clears `error` first, so it is non-zero only for a failed poll.
wait_outcome exchange_socket::wait_readable(int cancel, uint32_t timeout_ms, uint32_t& error) {
  error = 0;
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel, POLLIN, 0}};
  const int rc = poll_for(fds, cancel >= 0 ? 2 : 1, timeout_ms);
  if (rc < 0) {
    error = last_win_error();
    return wait_outcome::failed;
  }
  // Cancel wins over a ready socket, and both are checked before a time-out.
  if (cancel >= 0 && (fds[1].revents & POLLIN) != 0) return wait_outcome::cancelled;
  if (rc == 0) return wait_outcome::timed_out;
  // An error or hang-up on the socket is readable too: receive() then reports it.
  return wait_outcome::readable;
}

long exchange_socket::receive(std::span<uint8_t> into, uint32_t& error) {
  error = 0;
  for (;;) {
    // For UDP the kernel discards the rest of a datagram longer than `into`. An interrupted recv
    // is retried.
    const ssize_t got = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    error = last_win_error();
    return -1;
  }
}

}  // namespace qmo::sys
