// Everything the library can tell about the installed product, gathered in one record (the product
// facts of basProductInfo and of submitted containers).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qmo::product {

struct product_information {
  std::u16string program_folder, data_folder, persistent_data_folder;
  std::u16string install_guid, cookie, build_id;
  int32_t edition = -1;
  int32_t sub_edition = 0;
  std::u16string hardware_id;  // 64 upper-case hex digits
  std::u16string program_version, definitions_version;
  bool debug_logging = false;
  std::u16string last_program_url, last_definitions_url;
  std::u16string machine_id;
  bool reboot_needed = false, engine_reboot_needed = false, firewall_reboot_needed = false;
};

// Fills what can be read: what is not installed or not registered leaves its fields empty (edition
// -1). A source that fails for another reason (the config store, the random source) is logged and
// leaves its fields empty too; a failure to read the own identity is thrown.
product_information collect_product_information();

// This library's file version from its image's version note, a.b.c packed into 8.8.16 bits (major in
// bits 24..31, minor in 16..23, build in 0..15); nullopt when the note has none.
std::optional<uint32_t> image_version();

}  // namespace qmo::product
