// pelbase reset: the product's settings back to those of a fresh installation.
#include <cstdio>

#include "cli.h"
#include "pelbase/lifecycle.h"
#include "pelbase/reset.h"
#include "sys/files/file_io.h"
#include "sys/core/win_codes.h"

namespace pelbase_cli {

namespace {
const char* const kResetHelp =
    "Usage: pelbase reset [--settings] [--components]\n\n"
    "--settings    replaces the main settings file by the installer's copy (setup/settings.ori of\n"
    "              the program folder), keeping the values that describe the installation itself,\n"
    "              removes the sandbox's and the proxy's settings and restores the firewall's files\n"
    "              from their .ori copies\n"
    "--components  removes the protection components' settings files, so that each one starts\n"
    "              from its defaults\n"
    "Steps that fail are written to the log; the reset goes on.\n";

// The two flags may come in either order; at least one is needed, and anything left over is
// refused.
int run_reset(const args& input) {
  args a = input;
  const bool settings = take_flag(a, "--settings");
  const bool components = take_flag(a, "--components");
  if (!a.empty()) usage_error("unexpected argument '" + a[0] + "'");
  if (!settings && !components) usage_error("nothing to reset: give --settings, --components or both");
  // The library is initialised only after the arguments are checked, so usage errors never load
  // it.
  if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
    fail_init(rc);
  const int32_t rc = basResetToFactorySettings(settings ? 1 : 0, components ? 1 : 0);
  // The library is freed before the result is looked at, so it is released on failure too.
  basFreeLibraryExt(nullptr);
  if (rc != 0) fail(static_cast<uint32_t>(rc), "resetting the settings");
  printf("Reset done.\n");
  return 0;
}

// The installer's copy of the main settings file, which a reset puts back.
void install_factory_settings(const setup_context& c) {
  const std::string path = c.setup_folder + "/settings.ori";
  // create_file_once leaves an existing settings.ori as it is, and kFileExists counts as success,
  // so a setup run again keeps any changes made to the copy.
  const uint32_t rc = qmo::sys::create_file_once(path, "[Common]\nDebugLogging=0\n", 0644);
  if (rc != 0 && rc != qmo::sys::win::kFileExists) fail(rc, "writing " + path);
}

// Registered as a setup step, so each "pelbase setup" run writes the installer's copy with the
// other installation files.
const bool registered_setup = register_setup_step({"factory-settings", install_factory_settings});
const bool registered = register_command({"reset", "return the settings to their factory state", kResetHelp, run_reset});
}  // namespace

}  // namespace pelbase_cli
