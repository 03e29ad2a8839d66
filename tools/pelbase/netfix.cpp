// pelbase netfix: the repair of the sockets provider catalogs.
#include <cstdio>

#include "cli.h"
#include "pelbase/internal/host_interface.h"

namespace pelbase_cli {

namespace {

const char* const kNetfixHelp =
    "Usage: pelbase netfix [--check] [--reset]\n\n"
    "Repairs the sockets provider catalogs of the config store's machine hive (32-bit and 64-bit\n"
    "entries): removes the entries whose provider library is missing, renumbers the rest and\n"
    "corrects the counts, printing one line per change.\n"
    "--check  changes nothing and runs nothing: prints what the repair would do\n"
    "--reset  then runs the catalog reset command line of the setting\n"
    "         avdef://config/NetworkRepair/ResetCommand (none by default)\n"
    "A machine without catalogs has nothing to repair.\n";

// Both flags are removed first, so they may come in any order or be combined into the bit mask;
// anything left over is a usage error.
int run_netfix(const args& input) {
  args a = input;
  const bool check = take_flag(a, "--check");
  const bool reset = take_flag(a, "--reset");
  if (!a.empty()) usage_error("unexpected argument '" + a[0] + "'");
  char* text = nullptr;
  char* failure = nullptr;
  const int32_t rc = pbhFixNetworkStack((check ? PBH_NETFIX_CHECK : 0u) | (reset ? PBH_NETFIX_RESET : 0u), &text, &failure);
  // The report text is printed even when rc is nonzero, so the lines describing changes made
  // before the failure still appear.
  const library_text out(text);
  if (out) std::fputs(out.get(), stdout);
  std::fflush(stdout);
  const library_text message(failure);
  // The library's own failure text comes first. Without it, 1627 is described as the reset command
  // failing, and other codes by the mode. A negative rc is reported as 13.
  if (rc != 0)
    fail(rc < 0 ? 13u : static_cast<uint32_t>(rc),
         message ? message.get() : rc == 1627 ? "the reset command failed" : check ? "checking the catalogs" : "repairing the catalogs");
  return 0;
}

const bool registered =
    register_command({"netfix", "repair the sockets provider catalogs (--check: only report)", kNetfixHelp, run_netfix});

}  // namespace

}  // namespace pelbase_cli
