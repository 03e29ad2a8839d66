// pelbase info: the identity and folders of the installation, through the library itself.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/pelbase.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/modules/image_notes.h"
#include "sys/files/machine_root.h"

namespace pelbase_cli {

namespace {
const char* const kInfoHelp =
    "Usage: pelbase info\n\n"
    "Initialises the library, shows the product identity carried by libpelbase.so (brand, company,\n"
    "product identifier), the machine root, the program, data, persistent data and log folders, the\n"
    "install GUID and the edition of the installation, then frees the library.\n";
}  // namespace

// Takes no arguments. Prints each field as a label padded to 15 columns, then frees the library
// and reports a nonzero result of that free as a failure.
static int run_info(const args& a) {
  if (!a.empty()) usage_error("unexpected argument '" + a[0] + "'");
  if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
    fail_init(rc);

  std::vector<std::pair<std::string, std::string>> fields;
  // The address of basInitLibraryExt locates the shared object that exports it. The version note
  // and the path therefore describe that library, not this executable. A nonzero note code is
  // printed, and whatever fields were filled are still listed.
  const uint32_t note = qmo::sys::read_version_note(reinterpret_cast<const void*>(&basInitLibraryExt), fields);
  printf("Library         %s\n", qmo::sys::image_path(reinterpret_cast<const void*>(&basInitLibraryExt)).c_str());
  if (note != 0) printf("Version note    missing (code %u)\n", note);
  for (const auto& [name, value] : fields) printf("%-15s %s\n", name.c_str(), value.c_str());
  printf("Machine root    %s\n", qmo::sys::machine_root().c_str());
  printf("Program folder  %s\n", to_utf8(fsGetNorveProgramPath()).c_str());
  printf("Data folder     %s\n", to_utf8(fsGetNorveDataPath()).c_str());
  printf("Log folder      %s\n", to_utf8(fsGetNorveLogPath()).c_str());
  printf("Computer name   %s\n", to_utf8(basGetComputerName()).c_str());

  // Each call returns a temporary owner of the library's text. It lives until the end of the
  // printf statement that uses get(), so the pointer is still valid while it prints.
  const auto text = [](uint32_t which) {
    return library_text_of([which](char** out, char** failure) { return pbhGetProductText(which, out, failure); });
  };
  int32_t brand = 0;
  char* failure = nullptr;
  // check_library takes ownership of failure and throws when the brand query fails, using the
  // library's own message.
  check_library(pbhGetProductBrand(&brand, &failure), failure);
  printf("Brand           %d (%s)\n", brand, text(PBH_PRODUCT_BRAND_WORD).get());
  printf("Company         %s\n", text(PBH_PRODUCT_COMPANY_NAME).get());
  printf("Product id      %s\n", text(PBH_PRODUCT_ID).get());
  printf("Registry key    HKLM\\%s\n", text(PBH_PRODUCT_REGISTRY_SUBKEY).get());
  printf("Settings file   %s\n", text(PBH_PRODUCT_SETTINGS_FILE).get());
  printf("Persistent data %s\n", text(PBH_PRODUCT_PERSISTENT_DATA_FOLDER).get());
  printf("Install GUID    %s\n", text(PBH_PRODUCT_INSTALL_GUID).get());
  const uint32_t edition = basProductInfo();
  // 0xFFFFFFFF is shown as unknown; every other value is printed as a number.
  if (edition == 0xFFFFFFFFu)
    printf("Edition         unknown\n");
  else
    printf("Edition         %u\n", edition);

  if (int32_t rc = basFreeLibraryExt(nullptr); rc != 0) fail(static_cast<uint32_t>(rc), "freeing the library");
  return 0;
}

namespace {
const bool registered = register_command({"info", "show the identity and folders of the installation", kInfoHelp, run_info});
}  // namespace

}  // namespace pelbase_cli
