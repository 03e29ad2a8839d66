/*
 * Gathers the product's facts into one record. Folders come first, then the installer state, which
 * supplies the GUID, edition and version when it exists. The persistent GUID record and the
 * registry "Version" value fill those gaps. Files in the data folder supply the definitions
 * version, logging flag, URLs and reboot markers. image_version reads this library's own
 * "FileVersion" note into a packed number.
 */
#include "base/product_information.h"

#include <cstdio>

#include "base/exceptions.h"
#include "base/install_record.h"
#include "base/installer_state.h"
#include "base/log.h"
#include "base/product_detail.h"
#include "base/product_folders.h"
#include "base/product_identity.h"
#include "base/text.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/modules/image_notes.h"
#include "sys/files/ini_file.h"
#include "sys/machine/system_identity.h"

namespace qmo::product {

namespace reg = sys::reg;
using detail::file_exists;
using detail::ini_text;
using detail::join;

namespace {

std::u16string hardware_id() {
  uint8_t hw[32];
  // A non-zero return is taken as failure and leaves the ID empty.
  if (GetHardwareId(hw) != 0) return {};
  char hex[65];
  // Each call writes two upper-case hex digits plus a terminator; the last terminator lands at
  // hex[64], inside the 65-byte buffer.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02X", hw[i]);
  return to_wide(std::string_view(hex, 64));
}

}  // namespace

product_information collect_product_information() {
  product_information info;
  const identity& id = own_identity();
  // A missing folder becomes an empty string instead of a throw. An empty data folder then skips
  // every data-folder fact below.
  info.program_folder = find_program_folder(id.product_id).value_or(u"");
  info.data_folder = find_data_folder(id.product_id).value_or(u"");
  // Unlike the two folders above, this can throw when the common app data folder cannot be found.
  info.persistent_data_folder = persistent_data_folder();
  if (const auto s = find_installer_state()) {
    info.install_guid = s->guid;
    info.cookie = s->cookie;
    info.build_id = s->build_id;
    info.edition = s->edition;
    info.sub_edition = s->sub_edition;
    if (!s->product_version.empty()) info.program_version = s->product_version;
  }
  if (info.install_guid.empty()) {
    // The record is read from the config store and drawn from the random source; either may fail
    // without making the rest of the facts less true.
    try {
      info.install_guid = persistent_install_guid().guid;
    } catch (const exceptions::error& e) {
      log::write_exception(log::warning, log::kCategoryBase, e, "The installation's GUID is left out");
    }
  }
  info.hardware_id = hardware_id();
  // The registry version is used only when the installer state gave none. registry_subkey throws
  // fatal if the own identifier is not in the product table.
  if (info.program_version.empty())
    if (auto v = detail::read_registry_text(reg::hive::local_machine, registry_subkey(id.product_id), u"Version"))
      info.program_version = *v;
  if (!info.data_folder.empty()) {
    const std::u16string& data = info.data_folder;
    const std::string defs = to_narrow(join(data, u"defs/qmodefs.ini"));
    // [Latest] Version wins; [Definitions] Version is read first only to serve as its default.
    info.definitions_version = sys::ini::read_string(defs, u"Latest", u"Version", ini_text(defs, u"Definitions", u"Version"));
    info.debug_logging = sys::ini::read_int(to_narrow(join(data, settings_file_name())), u"Common", u"DebugLogging", 0) != 0;
    const std::string stats = to_narrow(join(data, u"Stats.ini"));
    info.last_program_url = ini_text(stats, u"Urls", u"LastPgmUrl");
    info.last_definitions_url = ini_text(stats, u"Urls", u"LastVpsUrl");
    info.reboot_needed = file_exists(to_narrow(join(data, u"Reboot.txt")));
    info.engine_reboot_needed = file_exists(to_narrow(join(data, u"VezReboot.txt")));
    info.firewall_reboot_needed = file_exists(to_narrow(join(data, u"FwReboot.txt")));
  }
  // A missing machine ID becomes an empty string.
  info.machine_id = to_wide(sys::machine_id().value_or(""));
  return info;
}

std::optional<uint32_t> image_version() {
  std::vector<std::pair<std::string, std::string>> fields;
  // The image this function is in: the library's, not the Linux layer's.
  if (sys::read_version_note(reinterpret_cast<const void*>(&image_version), fields) != 0) return std::nullopt;
  for (const auto& [name, value] : fields) {
    if (name != "FileVersion") continue;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(value.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) >= 1) {
      const uint32_t packed = (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFFFF);
      if (packed != 0) return packed;
    }
  }
  return std::nullopt;
}

}  // namespace qmo::product
