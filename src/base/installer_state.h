// What the installer left behind for the own product: its setup folder and state file (setup.ini, or
// veltan.ini when the framework is in use), the edition, and the installed components.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace qmo::product {

struct installer_state {
  bool framework = false;
  std::u16string setup_folder;     // without the framework
  std::u16string program_folder;
  std::u16string data_folder;
  std::u16string guid;
  std::u16string cookie;
  std::u16string build_id;
  int32_t edition = -1;
  int32_t sub_edition = 0;
  std::u16string psh, gclid;
  std::u16string product_version;  // framework: "a.b.c.d" from product-info.xml
};

// The setup folder: "SetupFolder" under "Software\ORMEK Software\Norve" (then the "5.0" and "4.0"
// keys of the older versions). Missing (2, "Unable to determine setup folder!") when none is
// registered.
expected<std::u16string> find_setup_folder();
// The same, throwing error with the code and text of a miss.
std::u16string setup_folder();

// The state; missing when the product is not installed: no setup folder (as find_setup_folder), or
// no state file (2, "Unable to read '<file>'!"). Without the framework the program and data folders
// are empty when they are not registered.
expected<installer_state> find_installer_state();
// The same, throwing error with the code and text of a miss.
installer_state read_installer_state();

// The text of "product-info/version" of a framework product-info.xml, as four 16-bit numbers
// "a.b.c.d"; empty when the document is malformed, has no such element or the text is not four
// numbers of 0..65535. Reads only this one element: comments, processing instructions and other
// elements are skipped; a document type declaration is refused (no entity expansion).
std::u16string read_product_info_version(std::string_view xml);

// The edition (what basProductInfo returns): -1 when the product is not installed.
int32_t product_edition();

// Names of the installed components from "Components.ini" in the program folder (count > 0); empty
// when the product has no program folder registered.
std::vector<std::u16string> installed_components();
// basIsComponentInstalled's rule (framework: "<id>.groups" of veltan.ini; else Components.ini, the
// names compared by the ascii rule).
bool is_component_installed(std::u16string_view component);

}  // namespace qmo::product
