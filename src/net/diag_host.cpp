// The host's interface to the network diagnostics.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/boundary.h"
#include "base/text.h"
#include "net/http_handlers.h"
#include "base/host_text.h"
#include "net/net_diag.h"
#include "pelbase/internal/host_interface.h"
#include "sys/text/trim.h"
#include "sys/core/win_codes.h"

namespace {

using namespace qmo;

std::string address_lines(const std::vector<net_diag::address>& list) {
  std::string out;
  for (const auto& a : list) {
    out += a.family == net_diag::kFamilyIpv6 ? "IPv6 " : a.family == net_diag::kFamilyIpv4 ? "IPv4 " : "other ";
    out += a.text + "\n";
  }
  return out;
}

// Hands the failure's message to the host.
auto report_to(char** failure) {
  return [failure](const char* message) noexcept {
    // strdup copies the message so it outlives the call and the host can free it. A null
    // out-pointer or a null message stores nothing.
    if (failure && message) *failure = strdup(message);
  };
}

}  // namespace

PB_API int32_t pbhNetDiag(const char* test, const char* target, uint32_t timeout_ms, uint32_t count, char** text,
                          char** failure) noexcept {
  // Cleared before the guard runs, so the host sees null unless a failure is reported.
  if (failure) *failure = nullptr;
  return boundary::guard_reporting(
      "pbhNetDiag",
      report_to(failure),
      [&]() -> uint32_t {
        // *text is cleared only after it is known to be non-null.
        if (!text || !test) return sys::win::kInvalidParameter;
        *text = nullptr;
        const std::string name(test);
        auto executor = net_diag::diag_factory::create_test_executor();
        std::string out;
        // "dns" needs no target; every other test needs a non-empty one.
        if (name == "dns") {
          out = address_lines(executor->DnsServers());
        } else {
          if (!target || !*target) return sys::win::kInvalidParameter;
          const std::string host(target);
          if (name == "ping") {
            const net_diag::ping_result result = executor->Ping(host, timeout_ms, count, nullptr);
            // Ping fails only when its result is nonzero and no packet was sent. With some packets
            // sent, the report is produced even though the result is nonzero.
            if (result.result != 0 && result.sent == 0) return result.result;
            out = net_diag::ping_report(host, result);
          } else if (name == "trace") {
            net_diag::trace_option option;
            option.timeout_ms = timeout_ms;
            // Trace uses only the timeout; `count` is ignored.
            out = net_diag::collect_route_report(host, option);
          } else if (name == "resolve") {
            const net_diag::resolution result = executor->Resolve(host, timeout_ms, net_diag::kFamilyOther, nullptr);
            // A resolution failure code is returned unchanged, with *text left null.
            if (result.result != 0) return result.result;
            out = address_lines(result.addresses);
          } else {
            // An unknown test name is rejected after the target check.
            return sys::win::kInvalidParameter;
          }
        }
        *text = host_text(out);
        return 0;
      },
      net_diag::kCategory);
}

PB_API int32_t pbhNetDiagHttp(const char* url, const pbh_diag_http_options* options, char** text,
                              char** failure) noexcept {
  if (failure) *failure = nullptr;
  return boundary::guard_reporting(
      "pbhNetDiagHttp",
      report_to(failure),
      [&]() -> uint32_t {
        // The URL must be non-empty.
        if (!text || !url || !*url) return sys::win::kInvalidParameter;
        *text = nullptr;
        net::HttpHeaders headers;
        // Without options the check is a GET with an empty body and default settings.
        std::string method = "GET";
        std::string body;
        net_diag::executor_options settings;
        if (options) {
          if (options->method) method = options->method;
          if (options->body) body = options->body;
          if (options->ca_file) settings.http_check_ca_file = options->ca_file;
          // The timeout is copied even when it is 0.
          settings.http_check_timeout_ms = options->timeout_ms;
          // A nonzero header_count with no array is rejected before the loop reads it.
          if (options->header_count != 0 && !options->headers) return sys::win::kInvalidParameter;
          for (uint32_t i = 0; i < options->header_count; ++i) {
            if (!options->headers[i]) return sys::win::kInvalidParameter;
            const std::string_view line(options->headers[i]);
            const size_t colon = line.find(':');
            // Each header must be "name: value" with something before the colon. Both parts are
            // trimmed of spaces and tabs, so " Accept :  text/plain" adds Accept with the value
            // text/plain.
            if (colon == std::string_view::npos || colon == 0) return sys::win::kInvalidParameter;
            headers.Add(sys::trim(line.substr(0, colon), " \t"), sys::trim(line.substr(colon + 1), " \t"));
          }
        }
        auto executor = net_diag::diag_factory::create_test_executor(std::move(settings));
        const net_diag::http_check_result result = executor->HttpCheck(method, url, headers, body, nullptr);
        // The report is always built and 0 returned, whatever curl_result and the HTTP status say.
        std::string out = "curl result: " + std::to_string(result.curl_result) + "\n";
        out += "HTTP status: " + std::to_string(result.http_status) + "\n";
        out += "SHA-1: " + result.sha1 + "\n";
        for (const auto& issuer : result.issuers) out += issuer + "\n";
        *text = host_text(out);
        return 0;
      },
      net_diag::kCategory);
}

PB_API int32_t pbhNetDiagResponder(const char* config_id, const pbh_diag_responder_options* options, char** text,
                                   char** failure) noexcept {
  if (failure) *failure = nullptr;
  return boundary::guard_reporting(
      "pbhNetDiagResponder",
      report_to(failure),
      [&]() -> uint32_t {
        if (!text || !config_id || !*config_id) return sys::win::kInvalidParameter;
        *text = nullptr;
        net_diag::executor_options settings;
        std::string context = net_diag::kDefaultResponderContext;
        if (options) {
          // An empty host or a zero port keeps the executor's defaults.
          if (options->host && *options->host) settings.responder.host = options->host;
          if (options->port != 0) settings.responder.port = options->port;
          if (options->context) context = options->context;
          // A separate handler with its own HTTP settings is made only when a CA file or a timeout
          // is given. With only a CA file, max_wait_ms is still set, to 0.
          if (options->ca_file || options->timeout_ms != 0) {
            auto http = std::make_shared<net::HttpSettings>();
            if (options->ca_file) http->ca_file = options->ca_file;
            if (options->timeout_ms != 0) http->timeout_ms = options->timeout_ms;
            settings.responder.max_wait_ms = options->timeout_ms;
            settings.responder.handler = std::make_shared<net::WinHttpSyncMessageHandler>();
            settings.responder.handler->SetSettings(std::move(http));
          }
        }
        auto executor = net_diag::diag_factory::create_test_executor(std::move(settings));
        const net_diag::responder_result result = executor->RunPacketResponderTest(context, config_id, nullptr);
        *text = host_text(to_narrow(result.message.data(), static_cast<ptrdiff_t>(result.message.size())));
        return result.result;
      },
      net_diag::kCategory);
}
