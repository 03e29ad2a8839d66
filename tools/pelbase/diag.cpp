// pelbase diag: the network diagnostics of the support package, by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "pelbase/internal/host_interface.h"

namespace pelbase_cli {

namespace {

const char* const kDiagHelp =
    "Usage:\n"
    "  pelbase diag ping HOST [--count N] [--timeout MS]\n"
    "  pelbase diag trace HOST [--timeout MS]\n"
    "  pelbase diag resolve HOST [--timeout MS]\n"
    "  pelbase diag dns\n\n"
    "ping sends N ICMP echo requests (default 4) and prints the ping report of the support package;\n"
    "trace prints its route report (IPv6 first, IPv4 when that finds nothing); resolve prints one\n"
    "line per address of HOST; dns prints the configured DNS servers. MS bounds each request and the\n"
    "name lookup (default 5000). Reports use CRLF line ends and begin with a byte order mark, as in\n"
    "the package.\n";

uint32_t number(const std::string& option, const std::string& text, uint32_t max) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || text[0] == '-' || value == 0 || value > max)
    usage_error(option + " takes a number from 1 to " + std::to_string(max));
  return static_cast<uint32_t>(value);
}

int run_diag(const args& input) {
  args a = input;
  std::string count_text, timeout_text;
  uint32_t count = 4;
  uint32_t timeout = 5000;
  if (take_option(a, "--count", count_text)) count = number("--count", count_text, 1000);
  if (take_option(a, "--timeout", timeout_text)) timeout = number("--timeout", timeout_text, 600000);
  if (a.empty()) usage_error("diag takes a test: ping, trace, resolve or dns");
  const std::string& test = a[0];
  if (test != "ping" && test != "trace" && test != "resolve" && test != "dns") usage_error("unknown test '" + test + "'");
  if (test == "dns" ? a.size() != 1 : a.size() != 2) usage_error(test == "dns" ? "dns takes no host" : test + " takes one HOST");
  char* text = nullptr;
  char* failure = nullptr;
  const int32_t rc = pbhNetDiag(test.c_str(), a.size() > 1 ? a[1].c_str() : nullptr, timeout, count, &text, &failure);
  const library_text out(text);
  const library_text message(failure);
  if (rc != 0) fail(static_cast<uint32_t>(rc), message ? message.get() : (a.size() > 1 ? a[1] : test));
  std::fputs(out.get(), stdout);
  if (test == "ping" || test == "trace") std::fputs("\n", stdout);
  return 0;
}

const bool registered = register_command({"diag", "network diagnostics: ping, trace, resolve, dns", kDiagHelp, run_diag});

}  // namespace

}  // namespace pelbase_cli
