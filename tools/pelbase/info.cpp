// pelbase info: the identity and folders of the installation, through the library itself.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/product.h"
#include "cli.h"
#include "pelbase/pelbase.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/image_notes.h"
#include "sys/machine_root.h"

namespace pelbase_cli {

namespace {
const char* const kInfoHelp =
    "Usage: pelbase info\n\n"
    "Initialises the library, shows the product identity carried by libpelbase.so (brand, company,\n"
    "product identifier), the machine root, the program, data, persistent data and log folders, the\n"
    "install GUID and the edition of the installation, then frees the library.\n";
}  // namespace

static int run_info(const args& a) {
  if (!a.empty()) fail(87, "unexpected argument '" + a[0] + "'");
  if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
    fail(static_cast<uint32_t>(rc), "initialising the library");

  std::vector<std::pair<std::string, std::string>> fields;
  const uint32_t note = qmo::sys::read_version_note(reinterpret_cast<const void*>(&basInitLibraryExt), fields);
  printf("Library         %s\n", qmo::sys::image_path(reinterpret_cast<const void*>(&basInitLibraryExt)).c_str());
  if (note != 0) printf("Version note    missing (code %u)\n", note);
  for (const auto& [name, value] : fields) printf("%-15s %s\n", name.c_str(), value.c_str());
  printf("Machine root    %s\n", qmo::sys::machine_root().c_str());
  printf("Program folder  %s\n", to_utf8(fsGetNorveProgramPath()).c_str());
  printf("Data folder     %s\n", to_utf8(fsGetNorveDataPath()).c_str());
  printf("Log folder      %s\n", to_utf8(fsGetNorveLogPath()).c_str());
  printf("Computer name   %s\n", to_utf8(basGetComputerName()).c_str());

  namespace product = qmo::product;
  product::set_identity_image(reinterpret_cast<const void*>(&basInitLibraryExt));
  try {
    const product::identity& id = product::own_identity();
    printf("Brand           %d (%s)\n", id.brand, to_utf8(id.brand_word).c_str());
    printf("Company         %s\n", to_utf8(id.company_name).c_str());
    printf("Product id      %s\n", to_utf8(id.product_id).c_str());
    printf("Registry key    HKLM\\%s\n", to_utf8(product::registry_subkey(id.product_id)).c_str());
    printf("Settings file   %s\n", to_utf8(product::settings_file_name()).c_str());
    printf("Persistent data %s\n", to_utf8(product::persistent_data_folder()).c_str());
    printf("Install GUID    %s\n", to_utf8(product::persistent_install_guid().guid).c_str());
  } catch (const qmo::exceptions::detail::base& e) {
    fail(e.code() < 0 ? 13u : static_cast<uint32_t>(e.code()), e.message());
  }
  const uint32_t edition = basProductInfo();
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
