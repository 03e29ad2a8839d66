// pelbase diag: the network diagnostics of the support package, by hand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "pelbase/internal/host_interface.h"

namespace pelbase_cli {

namespace {

const char* const kDiagHelp =
    "Usage:\n"
    "  pelbase diag ping HOST [--count N] [--timeout MS]\n"
    "  pelbase diag trace HOST [--timeout MS]\n"
    "  pelbase diag resolve HOST [--timeout MS]\n"
    "  pelbase diag dns\n"
    "  pelbase diag http URL [--method M] [--header 'NAME: VALUE']... [--data TEXT] [--cacert FILE]\n"
    "                        [--timeout MS]\n"
    "  pelbase diag responder CONFIG_ID [--context NAME] [--host HOST] [--port N] [--cacert FILE]\n"
    "                        [--timeout MS]\n\n"
    "ping sends N ICMP echo requests (default 4) and prints the ping report of the support package;\n"
    "trace prints its route report (IPv6 first, IPv4 when that finds nothing); resolve prints one\n"
    "line per address of HOST; dns prints the configured DNS servers. MS bounds each request and the\n"
    "name lookup (default 5000). Reports use CRLF line ends and begin with a byte order mark, as in\n"
    "the package.\n"
    "http runs the HTTP check and prints the libcurl result, the HTTP status, the SHA-1 of the body\n"
    "and the issuers of the server's certificates; --cacert names the authorities to trust. It reads\n"
    "at most 64 MiB of the body (result 63 beyond) and exits 1 when the check failed (a libcurl result\n"
    "other than 0). MS bounds the whole check (default 60000).\n"
    "responder runs the packet-responder test CONFIG_ID of the context (default network-diagnostics)\n"
    "with the configuration service at https://HOST:PORT/v1/context (default: the built-in service)\n"
    "and prints \"result: N\" and the test's message; it exits 1 when the test fails. MS bounds the\n"
    "configuration download and every wait for a responder, whatever the configuration says (default\n"
    "30000).\n";

// The command waits no longer than this unless told to: a configuration may ask for weeks.
constexpr uint32_t kDefaultHttpCheckTimeoutMs = 60000;
constexpr uint32_t kDefaultResponderTimeoutMs = 30000;
// The largest positive int32_t; it serves as the --timeout ceiling for http and responder.
constexpr uint32_t kMaxTimeoutMs = 0x7FFFFFFF;

// A strict decimal reader whose errors are usage errors (exit 2). It rejects empty text, trailing
// characters ("5000x"), a leading '-' (strtoul would wrap it into a huge value), 0, and anything
// above max, including an overflow that strtoul clamps to ULONG_MAX.
uint32_t number(const std::string& option, const std::string& text, uint32_t max) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || text[0] == '-' || value == 0 || value > max)
    usage_error(option + " takes a number from 1 to " + std::to_string(max));
  return static_cast<uint32_t>(value);
}

// a still begins with "http", so the URL is a[1] and exactly two arguments must remain once the
// options are taken out.
int run_http(args a) {
  // The option fields hold pointers into the local strings of this function, which outlive the
  // library call.
  pbh_diag_http_options options{};
  std::string method, data, ca_file, header;
  std::vector<std::string> headers;
  if (take_option(a, "--method", method)) options.method = method.c_str();
  if (take_option(a, "--data", data)) options.body = data.c_str();
  if (take_option(a, "--cacert", ca_file)) options.ca_file = ca_file.c_str();
  std::string timeout_text;
  options.timeout_ms = kDefaultHttpCheckTimeoutMs;
  if (take_option(a, "--timeout", timeout_text)) options.timeout_ms = number("--timeout", timeout_text, kMaxTimeoutMs);
  while (take_option(a, "--header", header)) headers.push_back(header);
  if (a.size() != 2) usage_error("http takes one URL");
  // The header pointers point into headers, which must stay unchanged until the call returns. With
  // no --header, count is 0.
  std::vector<const char*> lines;
  for (const auto& h : headers) lines.push_back(h.c_str());
  options.headers = lines.data();
  options.header_count = static_cast<uint32_t>(lines.size());
  char* text = nullptr;
  char* failure = nullptr;
  const int32_t rc = pbhNetDiagHttp(a[1].c_str(), &options, &text, &failure);
  const library_text out(text);
  const library_text message(failure);
  // If the library gives no message, the URL becomes the failure's detail.
  if (rc != 0) fail(static_cast<uint32_t>(rc), message ? message.get() : a[1]);
  std::fputs(out.get(), stdout);
  // The check ran but failed: the text says how, the exit code that it did.
  return std::strncmp(out.get(), "curl result: 0\n", 15) == 0 ? 0 : kExitFailure;
}

int run_responder(args a) {
  pbh_diag_responder_options options{};
  std::string host, port_text, context, ca_file;
  if (take_option(a, "--host", host)) options.host = host.c_str();
  // number limits the port to 1..65535, so the narrowing to uint16_t is lossless.
  if (take_option(a, "--port", port_text)) options.port = static_cast<uint16_t>(number("--port", port_text, 65535));
  if (take_option(a, "--context", context)) options.context = context.c_str();
  if (take_option(a, "--cacert", ca_file)) options.ca_file = ca_file.c_str();
  std::string timeout_text;
  options.timeout_ms = kDefaultResponderTimeoutMs;
  if (take_option(a, "--timeout", timeout_text)) options.timeout_ms = number("--timeout", timeout_text, kMaxTimeoutMs);
  if (a.size() != 2) usage_error("responder takes one CONFIG_ID");
  char* text = nullptr;
  char* failure = nullptr;
  const int32_t rc = pbhNetDiagResponder(a[1].c_str(), &options, &text, &failure);
  const library_text out(text);
  const library_text message(failure);
  // Only a missing text counts as a failure of the command. A non-zero rc that comes with a text
  // is the test's result: it is printed, and the exit code is 1.
  if (!out) fail(static_cast<uint32_t>(rc), message ? message.get() : a[1]);
  // rc 3 with text "timeout" prints "result: 3\ntimeout\n". An empty text adds no second line end.
  std::printf("result: %d\n%s%s", static_cast<int>(rc), out.get(), *out.get() != '\0' ? "\n" : "");
  return rc == 0 ? 0 : kExitFailure;
}

// http and responder are dispatched before --count and --timeout are taken, so their own --timeout
// (up to kMaxTimeoutMs) is not limited to the 600000 allowed for ping, trace, resolve and dns.
int run_diag(const args& input) {
  args a = input;
  if (!a.empty() && a[0] == "http") return run_http(std::move(a));
  if (!a.empty() && a[0] == "responder") return run_responder(std::move(a));
  std::string count_text, timeout_text;
  uint32_t count = 4;
  uint32_t timeout = 5000;
  // The options are removed first, so they may stand before or after the test and HOST.
  if (take_option(a, "--count", count_text)) count = number("--count", count_text, 1000);
  if (take_option(a, "--timeout", timeout_text)) timeout = number("--timeout", timeout_text, 600000);
  if (a.empty()) usage_error("diag takes a test: ping, trace, resolve, dns, http or responder");
  const std::string& test = a[0];
  if (test != "ping" && test != "trace" && test != "resolve" && test != "dns") usage_error("unknown test '" + test + "'");
  // dns must have only the test name; the other tests need exactly one HOST.
  if (test == "dns" ? a.size() != 1 : a.size() != 2) usage_error(test == "dns" ? "dns takes no host" : test + " takes one HOST");
  char* text = nullptr;
  char* failure = nullptr;
  // dns passes no host.
  const int32_t rc = pbhNetDiag(test.c_str(), a.size() > 1 ? a[1].c_str() : nullptr, timeout, count, &text, &failure);
  const library_text out(text);
  const library_text message(failure);
  if (rc != 0) fail(static_cast<uint32_t>(rc), message ? message.get() : (a.size() > 1 ? a[1] : test));
  std::fputs(out.get(), stdout);
  // Only the ping and trace reports get a line end appended after them.
  if (test == "ping" || test == "trace") std::fputs("\n", stdout);
  return 0;
}

const bool registered = register_command({"diag", "network diagnostics: ping, trace, resolve, dns, http, responder", kDiagHelp, run_diag});

}  // namespace

}  // namespace pelbase_cli
