/*
 * Runs network diagnostics: name resolution, ICMP echo, route tracing and, through wrappers it
 * creates, HTTP checks and a packet-responder test. The test_executor owns one resolver, which it
 * shares with the ping executor, the trace path and the packet responder, and it forwards each
 * call to the matching part. Long operations watch a test_stopper: callbacks registered through
 * stopper_registration run when cancel() is called, and loops also poll cancel_requested().
 * Resolution and ping failures come back as result codes, while an invalid ping address and a
 * failed trace throw exceptions::error carrying the code.
 */
#include "net/net_diag.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "net/net_diag_log.h"
#include "sys/net/net_probe.h"
#include "sys/core/win_codes.h"

namespace qmo::net_diag {

void detail::logf(int severity, const char* format, ...) {
  // Checked before formatting so that nothing is formatted when there is no log; vsnprintf cuts
  // text longer than 1023 characters and terminates it.
  if (!log::available()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log::write(severity, kCategory, std::string_view(text));
}

namespace {

using detail::logf;

address to_address(const sys::ip_address& ip) {
  return address{ip.family, sys::ip_address_text(ip)};
}

class resolver final : public resolver_intf {
 public:
  resolution Resolve(const std::string& host, uint32_t timeout_ms, uint16_t family,
                     test_stopper* stopper) override {
    logf(log::verbose, "Resolving host: %s", host.c_str());
    sys::wake_event cancelled;
    // The registration lasts until Resolve returns. A cancel while resolve_host runs signals the
    // event passed to it, and a cancel made before registration signals the event at once.
    stopper_registration wake(stopper, [&cancelled] { cancelled.signal(); });
    sys::resolve_outcome outcome = sys::resolve_host(host, family, timeout_ms, &cancelled);
    resolution out;
    // The outcome's code is passed through unchanged, and the addresses keep the order
    // resolve_host returned them in.
    out.result = outcome.code;
    for (const auto& ip : outcome.addresses) {
      out.addresses.push_back(to_address(ip));
      logf(log::verbose, "host '%s' resolved to ip '%s'.", host.c_str(),
           out.addresses.back().text.c_str());
    }
    return out;
  }
};

class ping_executor final : public ping_executor_intf {
 public:
  explicit ping_executor(resolver_intf& resolver) : resolver_(resolver) {}

  ping_result Ping(const std::string& host, uint32_t timeout_ms, uint32_t requests,
                   test_stopper* stopper) override {
    // kFamilyOther leaves the family open, and only the first address returned is pinged.
    resolution resolved = resolver_.Resolve(host, timeout_ms, kFamilyOther, stopper);
    if (resolved.result != 0 || resolved.addresses.empty()) {
      ping_result out;
      // A successful resolution with no address still fails, with kNotFound, and no request is
      // sent.
      out.result = resolved.result != 0 ? resolved.result : sys::win::kNotFound;
      return out;
    }
    return PingAddress(resolved.addresses.front(), timeout_ms, requests, stopper);
  }

  ping_result PingAddress(const address& target, uint32_t timeout_ms, uint32_t requests,
                          test_stopper* stopper) override {
    sys::ip_address ip;
    // The family field must agree with the parsed text, so an IPv6 text labelled kFamilyIpv4 is
    // refused just like an unparsable one.
    if ((target.family != kFamilyIpv4 && target.family != kFamilyIpv6) ||
        !sys::parse_ip_address(target.text, ip) || ip.family != target.family) {
      logf(log::error, "Invalid address for ping '%s'", target.text.c_str());
      throw exceptions::error(static_cast<int32_t>(sys::win::kInvalidParameter),
                              "Invalid address for ping '" + target.text + "'");
    }
    ping_result out;
    out.target = target.text;
    sys::icmp_socket socket;
    if (const uint32_t rc = socket.open(ip.family); rc != 0) {
      logf(log::error, "Failed to create ICMP handle (0x%08x)", rc);
      out.result = rc;
      return out;
    }
    logf(log::verbose, "Sending %u ICMP requests to address %s", requests, target.text.c_str());
    const auto* payload = reinterpret_cast<const uint8_t*>(kPingPayload);
    // Cancellation is checked only between requests, so an echo already waiting runs until its
    // time-out.
    for (uint32_t i = 0; i < requests; ++i) {
      if (stopper != nullptr && stopper->cancel_requested()) {
        out.result = sys::win::kCancelled;
        break;
      }
      sys::echo_reply reply;
      const uint32_t rc = socket.echo(ip, {payload, sizeof kPingPayload}, 0, timeout_ms, reply);
      // Every attempt counts as sent, even one whose echo call failed; only replies with a success
      // status are recorded and counted as received.
      ++out.sent;
      if (rc != 0 || reply.status != sys::kIpSuccess) continue;
      out.replies.push_back({sys::ip_address_text(reply.from), reply.round_trip_ms, reply.status});
      ++out.received;
    }
    // Example: 4 sent and 3 received give a loss of 0.25. With none sent, because requests was
    // zero or the test was cancelled before the first, the loss is 0.
    const double loss = out.sent == 0 ? 0.0 : static_cast<double>(out.sent - out.received) / out.sent;
    logf(log::verbose, "ICMP requests sent (%d), packet loss (%.2f)", static_cast<int>(out.sent), loss);
    return out;
  }

 private:
  resolver_intf& resolver_;
};

std::vector<route_hop> trace_host(resolver_intf& resolver, const std::string& host,
                                  uint16_t family, const trace_option& option) {
  const bool v6 = family == kFamilyIpv6;
  resolution resolved = resolver.Resolve(host, option.timeout_ms, family, nullptr);
  uint32_t rc = resolved.result;
  std::vector<route_hop> hops;
  // A resolution that succeeds with no address becomes kNotFound, so that it throws like any other
  // failure; only the first address is traced.
  if (rc == 0 && resolved.addresses.empty()) rc = sys::win::kNotFound;
  if (rc == 0) {
    CTraceRoute tracer;
    rc = tracer.Trace(resolved.addresses.front(), option, hops);
  }
  if (rc != 0) {
    if (v6) {
      logf(log::error, "Failed to trace route for ipv6 host: '%s' (0x%08x)", host.c_str(), rc);
    } else {
      logf(log::error, "Failed to trace route for ipv4 host: '%s' (%d)", host.c_str(), static_cast<int>(rc));
    }
    // Logs before throwing: the IPv6 message shows the code in hex and the IPv4 one in decimal,
    // while the exception carries the raw code.
    throw exceptions::error(static_cast<int32_t>(rc), std::string(v6 ? "Failed to trace route for ipv6 host: '"
                                                                     : "Failed to trace route for ipv4 host: '") +
                                                          host + "'");
  }
  return hops;
}

class test_executor final : public test_executor_intf {
 public:
  // options_ is declared first, so it is already moved in when curl_'s arguments read it, and
  // ping_ gets a reference to the resolver built just before it.
  explicit test_executor(executor_options options)
      : options_(std::move(options)),
        resolver_(make_resolver()),
        ping_(make_ping_executor(*resolver_)),
        curl_(make_curl_wrapper(options_.http_check_ca_file, options_.http_check_max_body, options_.http_check_timeout_ms)) {}

  ping_result Ping(const std::string& host, uint32_t timeout_ms, uint32_t requests,
                   test_stopper* stopper) override {
    return ping_->Ping(host, timeout_ms, requests, stopper);
  }
  ping_result PingAddress(const address& target, uint32_t timeout_ms, uint32_t requests,
                          test_stopper* stopper) override {
    return ping_->PingAddress(target, timeout_ms, requests, stopper);
  }
  resolution Resolve(const std::string& host, uint32_t timeout_ms, uint16_t family,
                     test_stopper* stopper) override {
    return resolver_->Resolve(host, timeout_ms, family, stopper);
  }
  http_check_result HttpCheck(const std::string& method, const std::string& url, const net::HttpHeaders& headers,
                              const std::string& body, test_stopper* stopper) override {
    return curl_->HttpCheck(method, url, headers, body, stopper);
  }
  responder_result RunPacketResponderTest(const std::string& context, const std::string& config_id,
                                          test_stopper* stopper) override {
    // Made on first use: its worker contacts the configuration service at once, which an executor
    // that only pings has no reason to do.
    if (!responder_) responder_ = make_packet_responder(*resolver_, options_.responder);
    return responder_->RunPacketResponderTest(context, config_id, stopper);
  }
  std::vector<address> DnsServers() override {
    std::vector<address> out;
    for (const auto& ip : sys::dns_servers()) out.push_back(to_address(ip));
    return out;
  }
  std::vector<route_hop> TraceRouteV4(const std::string& host, const trace_option& option) override {
    return trace_host(*resolver_, host, kFamilyIpv4, option);
  }
  std::vector<route_hop> TraceRouteV6(const std::string& host, const trace_option& option) override {
    return trace_host(*resolver_, host, kFamilyIpv6, option);
  }
  std::vector<route_hop> TraceRouteAddress(const address& target, std::string& text,
                                           const trace_option& option) override {
    sys::ip_address ip;
    // A parsable address is rewritten in its canonical text and handed back through text; any
    // other text is passed on as given, for the resolver. Every family other than IPv6 takes the
    // IPv4 path.
    text = sys::parse_ip_address(target.text, ip) ? sys::ip_address_text(ip) : target.text;
    return target.family == kFamilyIpv6 ? TraceRouteV6(text, option) : TraceRouteV4(text, option);
  }

 private:
  executor_options options_;
  std::unique_ptr<resolver_intf> resolver_;
  std::unique_ptr<ping_executor_intf> ping_;
  std::unique_ptr<curl_wrapper_intf> curl_;
  std::unique_ptr<packet_responder_intf> responder_;  // after resolver_: it uses it until destroyed
};

}  // namespace

uint32_t CTraceRoute::Trace(const address& destination, const trace_option& option,
                            std::vector<route_hop>& hops) {
  sys::ip_address target;
  if (!sys::parse_ip_address(destination.text, target)) return sys::win::kInvalidParameter;
  sys::icmp_socket socket;
  if (const uint32_t rc = socket.open(target.family); rc != 0) return rc;
  // The probes carry 32 bytes, as the system's own tracer sends.
  const std::vector<uint8_t> payload(32, 'a');
  // Hops run from TTL 1 up to max_hops. When the target is not reached the trace still returns 0,
  // along with every hop it recorded.
  for (uint32_t ttl = 1; ttl <= option.max_hops; ++ttl) {
    route_hop hop;
    hop.hop = ttl;
    uint64_t sum = 0;
    uint32_t answered = 0;
    bool reached = false;
    for (uint32_t probe = 0; probe < option.probes; ++probe) {
      sys::echo_reply reply;
      const uint32_t rc = socket.echo(target, payload, static_cast<int>(ttl), option.timeout_ms, reply);
      // Only a failed send on the first probe of the first hop aborts the trace with that code;
      // later failures are recorded in the hop instead.
      if (rc != 0 && answered == 0 && ttl == 1) return rc;  // nothing can be sent at all
      // A time-exceeded answer from a router counts as an answer, just as an echo reply from the
      // target does.
      const bool ok = rc == 0 && (reply.status == sys::kIpSuccess || reply.status == sys::kIpTtlExpiredTransit);
      if (!ok) {
        // The first failed probe ends probing for this hop. Its code, from the call or else from
        // the reply status, goes into hop.error, and the address is kept when the reply names a
        // sender.
        hop.error = rc != 0 ? rc : reply.status;
        if (reply.from.family != sys::kFamilyUnspecified) hop.address = sys::ip_address_text(reply.from);
        break;
      }
      hop.address = sys::ip_address_text(reply.from);
      // Once any reply comes from the target itself, the trace stops after finishing this hop.
      reached = reached || reply.from == target;
      hop.min_ms = answered == 0 ? reply.round_trip_ms : std::min(hop.min_ms, reply.round_trip_ms);
      hop.max_ms = std::max(hop.max_ms, reply.round_trip_ms);
      sum += reply.round_trip_ms;
      ++answered;
      // A false from either hook ends the trace with 0, and the hop being built is not added.
      if (!OnProbe(hop, reply.round_trip_ms)) return 0;
    }
    if (hop.error == 0 && answered > 0) {
      // Example: round trips of 10, 12 and 15 give min 10, max 15 and avg 12, the integer division
      // of 37 by 3.
      hop.avg_ms = static_cast<uint32_t>(sum / answered);
    } else {
      // With an error or no answer, min and max are cleared so that partial timings are not
      // reported.
      hop.min_ms = 0;
      hop.max_ms = 0;
    }
    if (!OnHop(hop)) return 0;
    hops.push_back(hop);
    if (reached) break;
  }
  return 0;
}

// These defaults always let the trace go on.
bool CTraceRoute::OnProbe(const route_hop&, uint32_t) { return true; }
bool CTraceRoute::OnHop(const route_hop&) { return true; }

void test_stopper::cancel() {
  // The callbacks run under the lock so that unregister() returns only once none of them can still
  // be touching what the test is about to destroy.
  std::lock_guard lock(mutex_);
  // A second cancel() runs no callbacks.
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& entry : callbacks_) entry.second();
}

bool test_stopper::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

uint64_t test_stopper::register_callback(callback fn) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_++;
  // A callback registered after cancel() runs at once, outside the lock. Its ticket is not stored,
  // so unregistering it later does nothing.
  if (cancelled_) {
    lock.unlock();
    fn();
    return ticket;
  }
  callbacks_.emplace_back(ticket, std::move(fn));
  return ticket;
}

void test_stopper::unregister(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  std::erase_if(callbacks_, [ticket](const auto& entry) { return entry.first == ticket; });
}

stopper_registration::stopper_registration(test_stopper* stopper, test_stopper::callback fn)
    : stopper_(stopper) {
  // A null stopper registers nothing, and the destructor then skips unregister.
  if (stopper_ != nullptr) ticket_ = stopper_->register_callback(std::move(fn));
}

stopper_registration::~stopper_registration() {
  if (stopper_ != nullptr) stopper_->unregister(ticket_);
}

std::unique_ptr<resolver_intf> make_resolver() { return std::make_unique<resolver>(); }

std::unique_ptr<ping_executor_intf> make_ping_executor(resolver_intf& resolver) {
  return std::make_unique<ping_executor>(resolver);
}

std::unique_ptr<test_executor_intf> diag_factory::create_test_executor(executor_options options) {
  return std::make_unique<test_executor>(std::move(options));
}

}  // namespace qmo::net_diag
