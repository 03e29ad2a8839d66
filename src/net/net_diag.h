// Network diagnostics: name resolution, ICMP echo, route tracing, the DNS server list, an HTTP check,
// the packet-responder test, and the text reports that the support collectors write from them.
// Every component logs under "net_diag".
//
// A diag_factory makes a test_executor, which owns one component of each kind. Tests run on the
// caller's thread; another thread cancels a running test through its test_stopper.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_model.h"

namespace qmo::net_diag {

inline constexpr const char* kCategory = "net_diag";

inline constexpr uint16_t kFamilyOther = 0;
inline constexpr uint16_t kFamilyIpv4 = 2;
inline constexpr uint16_t kFamilyIpv6 = 23;

// A cancellation source shared by the caller and a running test. Cancelling sets the flag and runs
// every registered callback once, on the cancelling thread and under the stopper's lock, so that
// after unregister() no callback is running; a callback registered after the cancel runs at once.
// Callbacks must be quick and must not call back into the stopper.
class test_stopper {
 public:
  using callback = std::function<void()>;
  void cancel();
  [[nodiscard]] bool cancel_requested() const;
  // Returns a ticket for unregister(); a test unregisters before the objects its callback touches
  // are gone.
  uint64_t register_callback(callback fn);
  void unregister(uint64_t ticket);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::vector<std::pair<uint64_t, callback>> callbacks_;
};

// Registers a callback for the lifetime of the object (no-op without a stopper).
class stopper_registration {
 public:
  stopper_registration(test_stopper* stopper, test_stopper::callback fn);
  ~stopper_registration();
  stopper_registration(const stopper_registration&) = delete;
  stopper_registration& operator=(const stopper_registration&) = delete;

 private:
  test_stopper* stopper_;
  uint64_t ticket_ = 0;
};

struct address {
  uint16_t family = kFamilyOther;  // 2 IPv4, 23 IPv6, 0 other
  std::string text;                // numeric text form
  friend bool operator==(const address&, const address&) = default;
};

struct resolution {
  uint32_t result = 0;  // 0, a resolver or socket error, 1460 time-out, 1223 cancelled
  std::vector<address> addresses;
};

struct ping_reply {
  std::string address;
  uint32_t round_trip_ms = 0;
  uint32_t status = 0;
};

struct ping_result {
  uint32_t result = 0;  // 0, or why no request could be sent (resolution, socket)
  std::string target;   // the address pinged, when there was one
  std::vector<ping_reply> replies;
  uint32_t sent = 0;
  uint32_t received = 0;
};

struct route_hop {
  uint32_t hop = 0;    // time-to-live of the probes
  uint32_t error = 0;  // 0 when all probes answered
  std::string address;
  uint32_t min_ms = 0;
  uint32_t avg_ms = 0;
  uint32_t max_ms = 0;
};

// The 16 bytes every ping carries: "QMO DIAGNOSTICS" and its terminating zero.
inline constexpr char kPingPayload[] = "QMO DIAGNOSTICS";

// Limits of a route trace. The defaults are the system's: 30 hops, 3 probes of 32 bytes per hop,
// 5000 ms per probe.
struct trace_option {
  uint32_t max_hops = 30;
  uint32_t probes = 3;
  uint32_t timeout_ms = 5000;
};

// Traces the route to an address by raising the hop limit of ICMP echo probes one by one. A
// subclass hears of every answered probe and every finished hop; returning false stops the trace
// (the hops so far are kept).
class CTraceRoute {
 public:
  virtual ~CTraceRoute() = default;
  // Fills `hops`; 0, or the code of the socket failure that kept any probe from being sent.
  uint32_t Trace(const address& destination, const trace_option& option,
                 std::vector<route_hop>& hops);

 protected:
  virtual bool OnProbe(const route_hop& hop, uint32_t round_trip_ms);
  virtual bool OnHop(const route_hop& hop);
};

// The outcome of an HTTP check.
struct http_check_result {
  int32_t curl_result = 0;           // libcurl's result code; 42 when the check was cancelled
  uint32_t http_status = 0;          // 0 when no answer came
  std::string sha1;                  // SHA-1 of the response body, lower-case hexadecimal
  std::vector<std::string> issuers;  // the "Issuer:" lines of the server's certificates, in order
};

// The outcome of a packet-responder test: 0 when every exchange matched.
struct responder_result {
  uint32_t result = 0;
  std::u16string message;
};

// A packet-responder configuration: what to send to which port and what must come back.
struct responder_exchange {
  std::vector<std::vector<uint8_t>> requests;   // sent one after the other
  std::vector<std::vector<uint8_t>> responses;  // each must arrive whole, byte for byte
};
struct responder_endpoint {
  int protocol = 6;  // 6 TCP, 17 UDP
  uint16_t port = 0;
  uint32_t timeout_ms = 0;  // bound of each wait for a response
  std::vector<responder_exchange> exchanges;
};
struct responder_config {
  std::vector<responder_endpoint> endpoints;
};

// A configuration text that is not JSON at all.
class responder_json_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds a configuration from its JSON text (at most 64 levels deep). Throws responder_json_error
// for text that is not JSON, and exceptions::error 13 for JSON that is not a configuration:
// "packet-responder config: endpoint array expected!", "packet-responder endpoint: invalid received
// json!", "packet-responder endpoint: invalid communication protocol!" (anything but "tcp" or
// "udp", in any case), "packet-responder exchange: invalid received json!" (also for a packet that
// is not Base64; line breaks inside it are ignored).
responder_config parse_responder_config(std::string_view json);

class resolver_intf {
 public:
  virtual ~resolver_intf() = default;
  // Never throws for a failed lookup: the code is in the result.
  virtual resolution Resolve(const std::string& host, uint32_t timeout_ms, uint16_t family,
                             test_stopper* stopper) = 0;
};

class ping_executor_intf {
 public:
  virtual ~ping_executor_intf() = default;
  virtual ping_result Ping(const std::string& host, uint32_t timeout_ms, uint32_t requests,
                           test_stopper* stopper) = 0;
  // Throws error for an address that is neither IPv4 nor IPv6.
  virtual ping_result PingAddress(const address& target, uint32_t timeout_ms, uint32_t requests,
                                  test_stopper* stopper) = 0;
};

class curl_wrapper_intf {
 public:
  virtual ~curl_wrapper_intf() = default;
  // Performs one request to `url` (http or https only) with `method` ("GET" and "POST" in any case,
  // any other token as the verb), the headers and, unless empty, the body; feeds the body of the
  // answer into a SHA-1 digest and keeps the "Issuer:" lines of the certificate information. The
  // server's certificate and name are verified (against the authorities of the component's CA file,
  // else of the default HTTP settings' ca_file, else the system's). A transfer failure is the result's libcurl code; a cancel through
  // the stopper ends it at once with 42. Throws error for a request it cannot set up (87 for a
  // method that is not a token) or a failed wait of libcurl ("curl_multi_wait failed.").
  virtual http_check_result HttpCheck(const std::string& method, const std::string& url,
                                      const net::HttpHeaders& headers, const std::string& body,
                                      test_stopper* stopper) = 0;
};

class packet_responder_intf {
 public:
  virtual ~packet_responder_intf() = default;
  // Runs the exchanges of configuration `config_id` of `context` with the packet responder,
  // downloading the context's configurations first when the id is not known yet. Never throws for
  // a failed test: 1223 cancelled, 1460 no answer in time, 13 a wrong answer, 1236 connection
  // closed, 1168 configuration not found, else the resolver's or socket's code.
  virtual responder_result RunPacketResponderTest(const std::string& context, const std::string& config_id,
                                                  test_stopper* stopper) = 0;
};

// The packet-responder service: the configuration service is https://<host>:<port>/v1/context and
// the responders listen on the same host.
inline constexpr const char* kDefaultPacketResponderHost = "diag.norve.com";  // deployment value
inline constexpr uint16_t kDefaultPacketResponderPort = 8443;
inline constexpr const char* kDefaultResponderContext = "network-diagnostics";
// Bound of a downloaded context (bytes of the answer).
inline constexpr uint64_t kMaxContextSize = 4u << 20;

struct responder_service {
  std::string host = kDefaultPacketResponderHost;
  uint16_t port = kDefaultPacketResponderPort;
  // Performs the downloads; null: the process-wide HTTP client.
  std::shared_ptr<net::HttpMessageHandler> handler;
  // When not 0, bounds every wait of a test for a responder (connect and each answer) whatever the
  // configuration's endpoint says.
  uint32_t max_wait_ms = 0;
};

class test_executor_intf {
 public:
  virtual ~test_executor_intf() = default;
  virtual ping_result Ping(const std::string& host, uint32_t timeout_ms, uint32_t requests,
                           test_stopper* stopper) = 0;
  virtual ping_result PingAddress(const address& target, uint32_t timeout_ms, uint32_t requests,
                                  test_stopper* stopper) = 0;
  virtual resolution Resolve(const std::string& host, uint32_t timeout_ms, uint16_t family,
                             test_stopper* stopper) = 0;
  virtual http_check_result HttpCheck(const std::string& method, const std::string& url,
                                      const net::HttpHeaders& headers, const std::string& body,
                                      test_stopper* stopper) = 0;
  virtual responder_result RunPacketResponderTest(const std::string& context, const std::string& config_id,
                                                  test_stopper* stopper) = 0;
  // The configured DNS servers, in order.
  virtual std::vector<address> DnsServers() = 0;
  // Resolve the host for the family and trace the route to its first address. Throw error with the
  // failure's code and "Failed to trace route for ipv4 host: '<host>'" (ipv6 likewise).
  virtual std::vector<route_hop> TraceRouteV4(const std::string& host, const trace_option& option) = 0;
  virtual std::vector<route_hop> TraceRouteV6(const std::string& host, const trace_option& option) = 0;
  // Traces by the address's family, writing its text form to `text` first.
  virtual std::vector<route_hop> TraceRouteAddress(const address& target, std::string& text,
                                                   const trace_option& option = {}) = 0;
};

std::unique_ptr<resolver_intf> make_resolver();
std::unique_ptr<ping_executor_intf> make_ping_executor(resolver_intf& resolver);
// Bound of the body an HTTP check reads (it only hashes it): a longer one ends the check with
// libcurl's result 63 (maximum file size exceeded) and the digest of what it read.
inline constexpr uint64_t kDefaultCheckBodyLimit = 64u << 20;
// `ca_file`: a PEM file of the authorities the HTTP check trusts (empty: see HttpCheck).
// `timeout_ms`: when not 0, bounds the whole check (result 28 when it runs out).
std::unique_ptr<curl_wrapper_intf> make_curl_wrapper(std::string ca_file = {}, uint64_t max_body = kDefaultCheckBodyLimit,
                                                     uint32_t timeout_ms = 0);
// Starts the component's worker thread, which at once downloads the context "network-diagnostics";
// the destructor stops a download under way and joins the thread. `resolver` must outlive it.
std::unique_ptr<packet_responder_intf> make_packet_responder(resolver_intf& resolver, responder_service service = {});

struct executor_options {
  responder_service responder;
  std::string http_check_ca_file;  // for make_curl_wrapper
  uint64_t http_check_max_body = kDefaultCheckBodyLimit;
  uint32_t http_check_timeout_ms = 0;
};

class diag_factory {
 public:
  // The executor owns its components; the caller releases it after use. The packet-responder
  // component (and its worker thread) is made when the first packet-responder test runs.
  static std::unique_ptr<test_executor_intf> create_test_executor(executor_options options = {});
};

// The hosts of the support reports when the settings name none (deployment values).
inline constexpr const char* kDefaultPingHost = "www.norve.com";
inline constexpr const char* kDefaultTraceRouteHost = "www.norve.com";

// The support collectors' reports. Ping: five requests with a 5000 ms time-out each. Route: the
// IPv6 trace, or the IPv4 trace when that fails or finds no hop; throws the IPv4 trace's error.
std::string collect_ping_report(const std::string& host);
std::string collect_route_report(const std::string& host, const trace_option& option = {});

// The text reports of the support collectors: UTF-8 with a byte order mark, CRLF line ends.
// The ping report opens with "Pinging <host> [<address>]:" ("Pinging <host>:" without an address).
std::string ping_report(const std::string& host, const ping_result& result);
std::string route_report(const std::string& host, const std::vector<route_hop>& hops);

}  // namespace qmo::net_diag
