// pelbase http get: one URL into one file, the way basHttpGet downloads.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "cli.h"
#include "pelbase/internal/host_interface.h"

namespace pelbase_cli {

namespace {

const char* const kHttpHelp =
    "Usage:\n"
    "  pelbase http get URL FILE [--proxy HOST:PORT [--proxy-user USER --proxy-password PASSWORD]]\n"
    "                            [--pin SHA256] [--cacert FILE]\n\n"
    "Downloads URL into FILE as basHttpGet does: through the proxy of the installation's\n"
    "setup/Proxy.ini unless --proxy names one, checking the server's certificate (against the\n"
    "authorities of --cacert when given) and, with --pin, that the SHA-256 of the server's certificate\n"
    "(DER, 64 hex digits) is SHA256. FILE is replaced only by a complete body with a status from 200\n"
    "to 299 and the whole announced length; on anything else it stays as it was. A download that\n"
    "breaks off leaves FILE.partial beside FILE, and the next download of the same URL into FILE\n"
    "continues it when the server still has the same entity (\"resumed at N MiB\"). On a terminal a\n"
    "progress line shows the bytes, the rate and the time left; the result is one line with the\n"
    "status. The exit code is 0 only for a 2xx answer; 2 for bad usage (a --proxy without a host).\n";

using clock_type = std::chrono::steady_clock;

// Divides by 1024 until the value is below 1024 or TiB is reached. Whole bytes are shown without
// decimals: 500 gives "500 B", 1536 gives "1.5 KiB".
std::string size_text(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char out[32];
  std::snprintf(out, sizeof out, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return out;
}

// Rounds to the nearest second and adds hours from 3600 s on: 3725.4 gives "1:02:05". A negative
// value (no rate yet) or anything over 99:59:59 gives "--:--".
std::string duration_text(double seconds) {
  if (seconds < 0 || seconds > 359999) return "--:--";
  const auto s = static_cast<long>(seconds + 0.5);
  char out[32];
  if (s >= 3600) std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(out, sizeof out, "%02ld:%02ld", s / 60, s % 60);
  return out;
}

// Shared between run_get and show_progress through the context pointer. received is kept up to
// date even off a terminal, because the summary line uses it.
struct progress_state {
  clock_type::time_point start = clock_type::now();
  // The epoch value makes the first call draw at once.
  clock_type::time_point last_drawn{};
  uint64_t received = 0;
  bool terminal = false;
  bool drawn = false;
};

// Always returns 0.
int32_t show_progress(void* context, uint64_t received, uint64_t total) {
  auto& p = *static_cast<progress_state*>(context);
  p.received = received;
  if (!p.terminal) return 0;
  const auto now = clock_type::now();
  // Drawing is limited to once per 100 ms, except for the call where a known total has been
  // reached, so that the bar ends full.
  if (now - p.last_drawn < std::chrono::milliseconds(100) && !(total != 0 && received == total)) return 0;
  p.last_drawn = now;
  const double seconds = std::chrono::duration<double>(now - p.start).count();
  const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;
  std::string line;
  if (total != 0) {
    const int width = 24;
    // At 3/4 of the total, 18 of the 24 cells are '#' and 6 are '.'.
    const int filled = static_cast<int>(static_cast<double>(received) * width / static_cast<double>(total));
    line = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + size_text(received) + " / " +
           size_text(total);
    line += "  " + size_text(rate) + "/s  " +
            duration_text(rate > 0 ? static_cast<double>(total - received) / rate : -1) + " left";
  } else {
    line = size_text(received) + "  " + size_text(rate) + "/s";
  }
  // '\r' rewrites the same line, and the padding to 78 columns erases the rest of a longer earlier
  // line.
  std::fprintf(stderr, "\r%-78s", line.c_str());
  p.drawn = true;
  return 0;
}

int run_get(const args& input) {
  args a = input;
  pbh_http_get_options options{};
  std::string proxy, user, password, pin, cacert;
  if (take_option(a, "--proxy", proxy)) {
    // colon == 0 is a port without a host (":8080"). An empty value (from "--proxy=") is rejected
    // as well.
    const size_t colon = proxy.rfind(':');
    if (proxy.empty() || colon == 0) usage_error("--proxy takes HOST:PORT with a host");
    options.proxy = proxy.c_str();
  }
  if (take_option(a, "--proxy-user", user)) options.proxy_user = user.c_str();
  if (take_option(a, "--proxy-password", password)) options.proxy_password = password.c_str();
  if (take_option(a, "--pin", pin)) options.pin_sha256 = pin.c_str();
  if (take_option(a, "--cacert", cacert)) options.ca_file = cacert.c_str();
  if (a.size() != 2) usage_error("http get takes URL and FILE");
  // The pin format is checked here and reported as failure 87, not as bad usage.
  if (!pin.empty() && (pin.size() != 64 || pin.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
    fail(87, "--pin takes the 64 hex digits of a SHA-256");

  progress_state progress;
  // Off a terminal, progress is counted but never drawn.
  progress.terminal = isatty(STDERR_FILENO) == 1;
  options.progress = &show_progress;
  options.context = &progress;
  uint64_t resumed_at = 0;
  // The library writes here where it resumed; it stays 0 for a fresh download.
  options.resumed_at = &resumed_at;
  uint32_t status = 0;
  char* failure = nullptr;
  const int32_t rc = pbhHttpGet(a[0].c_str(), a[1].c_str(), &options, &status, &failure);
  const library_text message(failure);
  // Ends the progress line so that the result lines begin on a line of their own.
  if (progress.drawn) std::fputs("\n", stderr);
  const double seconds = std::chrono::duration<double>(clock_type::now() - progress.start).count();
  // Printed on failure as well as on success, so a broken-off resumed download still reports where
  // it began.
  if (resumed_at != 0) std::printf("resumed at %.1f MiB\n", static_cast<double>(resumed_at) / (1024.0 * 1024.0));
  if (rc == 0) {
    // The byte count is the last one passed to the progress callback.
    std::printf("%" PRIu32 " %s in %.2f s (%s/s) -> %s\n", status, size_text(static_cast<double>(progress.received)).c_str(),
                seconds, size_text(seconds > 0 ? static_cast<double>(progress.received) / seconds : 0).c_str(),
                a[1].c_str());
    return 0;
  }
  // Status 0 means that no HTTP answer arrived at all.
  std::printf("%" PRIu32 " %s\n", status, status == 0 ? "(no answer)" : "(file left as it was)");
  // stdout is flushed so that this line comes before the failure line on standard error when both
  // go to the same place.
  std::fflush(stdout);
  fail(static_cast<uint32_t>(rc), message ? message.get() : a[0]);
}

int run_http(const args& input) {
  // run_get gets only the arguments after "get".
  if (input.empty() || input[0] != "get") usage_error("http takes the subcommand get");
  return run_get(args(input.begin() + 1, input.end()));
}

const bool registered = register_command({"http", "download a URL into a file", kHttpHelp, run_http});

}  // namespace

}  // namespace pelbase_cli
