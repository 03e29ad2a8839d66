// pelbase imex: settings packages made, unpacked and imported through the library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "pelbase/imex.h"
#include "pelbase/lifecycle.h"

namespace pelbase_cli {

namespace {
// The mask values listed here are examples only: number accepts any 32-bit value, so a bit outside
// this list is passed to the library unchanged.
const char* const kImexHelp =
    "Usage:\n"
    "  pelbase imex export PACKAGE --mask MASK [--version N]\n"
    "  pelbase imex unpack PACKAGE FOLDER\n"
    "  pelbase imex import FOLDER --mask MASK\n\n"
    "MASK selects the settings items (bit i = item i; decimal or 0x hexadecimal): 0x1 the main settings\n"
    "file, 0x2 the file shield, 0x4000 the firewall, 0x8000 the settings password, 0x100000 the proxy,\n"
    "0x3FEFFFF every item. unpack prints the items that the package carries and its product edition;\n"
    "FOLDER must be new or empty: the package appears in it whole or not at all.\n"
    "import restores the selected items from a folder that unpack made.\n";

// Parses with the full 32-bit range as the limit, so the cast never truncates. A text that is not
// a number, or is larger than 0xFFFFFFFF, throws a failure with code 87 that names what.
uint32_t number(const std::string& text, const char* what) {
  return static_cast<uint32_t>(number_argument(text, 0xFFFFFFFFu, what));
}

// Scoped guard: construction starts the library or throws through fail_init. The destructor frees
// it when run_imex returns and also when a later fail throws out of it.
struct library {
  library() {
    if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
      fail_init(rc);
  }
  ~library() { basFreeLibraryExt(nullptr); }
};

// Options are removed before the positional arguments are counted, so --mask and --version may
// stand anywhere. Without --version the version text is "0".
int run_imex(const args& input) {
  args a = input;
  std::string mask_text, version_text = "0";
  const bool has_mask = take_option(a, "--mask", mask_text);
  (void)take_option(a, "--version", version_text);
  if (a.empty()) usage_error("imex needs export, unpack or import");
  const std::string what = a[0];
  // The library starts only after the verb check, so a missing verb is reported without
  // initialising it.
  library lib;
  // export or import without --mask matches no branch and ends in the usage error. For example,
  // "imex export p.pkg" has a size of 2 but no mask.
  if (what == "export" && a.size() == 2 && has_mask) {
    const int32_t rc = basImexExportSettings(to_utf16(a[1]).c_str(), number(mask_text, "mask"), number(version_text, "version"));
    if (rc != 0) fail_on_file(static_cast<uint32_t>(rc), a[1]);
    printf("Exported to %s\n", a[1].c_str());
  } else if (what == "unpack" && a.size() == 3) {
    uint32_t mask = 0;
    int32_t product = -1;
    const int32_t rc = basImexUnpackPackage(to_utf16(a[1]).c_str(), to_utf16(a[2]).c_str(), &mask, &product);
    // The codes that the package's own faults give, told in its words; the log has the details.
    switch (rc) {
      case 0:
        break;
      case 13:
        fail_explained(13, "unpacking " + a[1] + ": not a settings package (it has no settings.manifest file)");
      case 50:
        fail_explained(50, "unpacking " + a[1] + ": the package is encrypted or uses a compression method that settings "
                           "packages do not use (the log names it)");
      case 145:
        fail_explained(145, "unpacking " + a[1] + ": " + a[2] + " is not empty; unpack into a new or empty folder");
      case 223:
        fail_explained(223, "unpacking " + a[1] + ": the package holds more than a settings package may");
      default:
        fail(static_cast<uint32_t>(rc), "unpacking " + a[1]);
    }
    // The mask is printed in hexadecimal, the notation the help uses for MASK.
    printf("Items    0x%X\nProduct  %d\n", mask, product);
  } else if (what == "import" && a.size() == 2 && has_mask) {
    const int32_t rc = basImexImportSettings(to_utf16(a[1]).c_str(), number(mask_text, "mask"));
    if (rc != 0) fail_on_file(static_cast<uint32_t>(rc), a[1]);
    printf("Imported from %s\n", a[1].c_str());
  } else {
    usage_error("see pelbase imex --help");
  }
  return 0;
}

const bool registered = register_command({"imex", "export, unpack and import settings packages", kImexHelp, run_imex});
}  // namespace

}  // namespace pelbase_cli
