// pelbase expand: a path template expanded the way the library expands it.
#include <cstdio>

#include "cli.h"
#include "pelbase/internal/host_interface.h"

namespace pelbase_cli {

namespace {
const char* const kExpandHelp =
    "Usage: pelbase expand [--strict-env] TEMPLATE\n\n"
    "Prints TEMPLATE with its placeholders replaced: environment variables (%NAME%), the known\n"
    "folders %CSIDL_COMMON_APPDATA% and %CSIDL_LOCAL_APPDATA%, and the product placeholders\n"
    "%QmoDataDirectory%, %QmoProgramDirectoryRoot%, %QmoProgramDirectoryNative%,\n"
    "%QmoCompanyDataDirectory%, %QmoCompanyRegistrySubkey%, %QmoPersistentRegistrySubkey% and\n"
    "%QmoPersistentDataPath%. A placeholder that cannot be replaced is an error.\n"
    "With --strict-env only environment variables are expanded.\n";

// --strict-env is removed first, so it may stand before or after TEMPLATE. When more than one
// argument remains, a[1] is the first surplus one.
int run_expand(const args& input) {
  args a = input;
  const bool env_only = take_flag(a, "--strict-env");
  if (a.size() != 1) usage_error(a.empty() ? "missing TEMPLATE" : "unexpected argument '" + a[1] + "'");
  // If rc is not 0, library_text_of ends the command with the library's code and message, so the
  // template is printed only after a successful expansion.
  const library_text out = library_text_of([&](char** text, char** failure) {
    return pbhExpandText(a[0].c_str(), env_only ? PBH_EXPAND_ENVIRONMENT_ONLY : 0, text, failure);
  });
  printf("%s\n", out.get());
  return 0;
}

const bool registered = register_command({"expand", "expand a path template", kExpandHelp, run_expand});
}  // namespace

}  // namespace pelbase_cli
