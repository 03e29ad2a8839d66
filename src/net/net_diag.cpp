#include "net/net_diag.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "sys/net_probe.h"
#include "sys/win_codes.h"

namespace qmo::net_diag {

namespace {

__attribute__((format(printf, 2, 3))) void logf(int severity, const char* format, ...) {
  if (!log::available()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log::write(severity, kCategory, std::string_view(text));
}

address to_address(const sys::ip_address& ip) {
  return address{ip.family, sys::ip_address_text(ip)};
}

class resolver final : public resolver_intf {
 public:
  resolution Resolve(const std::string& host, uint32_t timeout_ms, uint16_t family,
                     test_stopper* stopper) override {
    logf(log::verbose, "Resolving host: %s", host.c_str());
    sys::wake_event cancelled;
    stopper_registration wake(stopper, [&cancelled] { cancelled.signal(); });
    sys::resolve_outcome outcome = sys::resolve_host(host, family, timeout_ms, &cancelled);
    resolution out;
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
    resolution resolved = resolver_.Resolve(host, timeout_ms, kFamilyOther, stopper);
    if (resolved.result != 0 || resolved.addresses.empty()) {
      ping_result out;
      out.result = resolved.result != 0 ? resolved.result : sys::win::kNotFound;
      return out;
    }
    return PingAddress(resolved.addresses.front(), timeout_ms, requests, stopper);
  }

  ping_result PingAddress(const address& target, uint32_t timeout_ms, uint32_t requests,
                          test_stopper* stopper) override {
    sys::ip_address ip;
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
    for (uint32_t i = 0; i < requests; ++i) {
      if (stopper != nullptr && stopper->cancel_requested()) {
        out.result = sys::win::kCancelled;
        break;
      }
      sys::echo_reply reply;
      const uint32_t rc = socket.echo(ip, {payload, sizeof kPingPayload}, 0, timeout_ms, reply);
      ++out.sent;
      if (rc != 0 || reply.status != sys::kIpSuccess) continue;
      out.replies.push_back({sys::ip_address_text(reply.from), reply.round_trip_ms, reply.status});
      ++out.received;
    }
    const double loss = out.sent == 0 ? 0.0 : static_cast<double>(out.sent - out.received) / out.sent;
    logf(log::verbose, "ICMP requests sent (%d), packet loss (%.2f)", static_cast<int>(out.sent), loss);
    return out;
  }

 private:
  resolver_intf& resolver_;
};

class test_executor final : public test_executor_intf {
 public:
  test_executor() : resolver_(make_resolver()), ping_(make_ping_executor(*resolver_)) {}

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
  std::vector<address> DnsServers() override {
    std::vector<address> out;
    for (const auto& ip : sys::dns_servers()) out.push_back(to_address(ip));
    return out;
  }

 private:
  std::unique_ptr<resolver_intf> resolver_;
  std::unique_ptr<ping_executor_intf> ping_;
};

}  // namespace

void test_stopper::cancel() {
  // The callbacks run under the lock so that unregister() returns only once none of them can still
  // be touching what the test is about to destroy.
  std::lock_guard lock(mutex_);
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
  if (stopper_ != nullptr) ticket_ = stopper_->register_callback(std::move(fn));
}

stopper_registration::~stopper_registration() {
  if (stopper_ != nullptr) stopper_->unregister(ticket_);
}

std::unique_ptr<resolver_intf> make_resolver() { return std::make_unique<resolver>(); }

std::unique_ptr<ping_executor_intf> make_ping_executor(resolver_intf& resolver) {
  return std::make_unique<ping_executor>(resolver);
}

std::unique_ptr<test_executor_intf> diag_factory::create_test_executor() {
  return std::make_unique<test_executor>();
}

}  // namespace qmo::net_diag
