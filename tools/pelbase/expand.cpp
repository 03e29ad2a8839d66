// pelbase expand: a path template expanded the way the library expands it.
#include <cstdio>

#include "base/exceptions.h"
#include "base/product.h"
#include "cli.h"
#include "pelbase/lifecycle.h"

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

int run_expand(const args& input) {
  args a = input;
  const bool env_only = take_flag(a, "--strict-env");
  if (a.size() != 1) fail(87, a.empty() ? "missing TEMPLATE" : "unexpected argument '" + a[1] + "'");
  qmo::product::set_identity_image(reinterpret_cast<const void*>(&basInitLibraryExt));
  try {
    const std::u16string text = to_utf16(a[0]);
    const std::u16string out =
        env_only ? qmo::product::expand_environment(text) : qmo::product::expand_placeholders(text);
    printf("%s\n", to_utf8(out).c_str());
  } catch (const qmo::exceptions::detail::base& e) {
    fail(e.code() < 0 ? 13u : static_cast<uint32_t>(e.code()), e.message());
  }
  return 0;
}

const bool registered = register_command({"expand", "expand a path template", kExpandHelp, run_expand});
}  // namespace

}  // namespace pelbase_cli
