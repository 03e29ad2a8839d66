/*
 * Finds what the installer left for the own product, using one of two paths chosen by the
 * identity's framework_in_use flag. Framework products read their own section of the framework's
 * ini file and the version in product-info.xml; other products follow the registered setup folder
 * to setup.ini and look up their registered program and data folders. Misses are returned as
 * expected failures carrying a code and a message; setup_folder and read_installer_state turn them
 * into thrown errors. The component queries follow the same split.
 */
#include "base/installer_state.h"

#include <algorithm>

#include "base/product_detail.h"
#include "base/product_folders.h"
#include "base/product_identity.h"
#include "base/text.h"
#include "sys/text/case_fold.h"
#include "sys/files/file_io.h"
#include "sys/files/ini_file.h"
#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"
#include "sys/core/win_codes.h"

namespace qmo::product {

namespace reg = sys::reg;
using detail::file_exists;
using detail::ini_text;
using detail::join;
using detail::read_registry_text;

namespace {

// product-info.xml holds a few hundred bytes; a larger file is not one the installer wrote.
constexpr size_t kMaxProductInfoSize = 1u << 20;

constexpr uint32_t kNotFound = sys::win::kFileNotFound;

// Uses the registered data folder of the brand's framework product when that product is known and
// has one; otherwise it builds a fixed path under the company folder of the common application
// data folder.
std::u16string framework_folder(const identity& id) {
  const std::u16string framework_id = id.brand_word + u"-veltan";
  if (is_known_product(framework_id))
    if (auto f = find_data_folder(framework_id)) return *std::move(f);
  return join(join(known_folder(sys::kCsidlCommonAppData), id.company_name), u"Veltan");
}

std::string veltan_ini(const identity& id) { return to_narrow(join(framework_folder(id), u"veltan.ini")); }

expected<installer_state> missing_file(const std::string& file) {
  return unexpected(kNotFound, "Unable to read '" + file + "'!");
}

expected<installer_state> framework_state(const identity& id) {
  installer_state s;
  s.framework = true;
  const std::string file = veltan_ini(id);
  // Checked before any read, so that a miss names the missing file instead of yielding empty
  // values.
  if (!file_exists(file)) return missing_file(file);
  const std::u16string section = own_product_id();
  s.program_folder = ini_text(file, section, u"product-dir");
  s.data_folder = ini_text(file, section, u"company-install-path");
  s.guid = ini_text(file, section, u"install_guid");
  s.cookie = ini_text(file, section, u"cookie");
  // The edition comes from the "<id>.product" section and defaults to 0 here, unlike setup.ini,
  // where it defaults to 1.
  s.edition = sys::ini::read_int(file, section + u".product", u"Edition", 0);
  const std::u16string common_files = join(join(framework_folder(id), u"common"), section);
  std::string xml;
  // The read is size-capped; a failed or oversized read only leaves product_version empty and does
  // not fail the lookup.
  if (sys::read_whole_file(to_narrow(join(common_files, u"product-info.xml")), xml, kMaxProductInfoSize) == 0)
    s.product_version = read_product_info_version(xml);
  return s;
}

}  // namespace

expected<std::u16string> find_setup_folder() {
  // Keys are tried newest first; the oldest key stores the program folder, so "setup" is appended
  // to it.
  static constexpr std::u16string_view kSetupKey = u"Software\\ORMEK Software\\Norve";
  if (auto f = read_registry_text(reg::hive::local_machine, kSetupKey, u"SetupFolder")) return *std::move(f);
  if (auto f = read_registry_text(reg::hive::local_machine, u"Software\\ORMEK Software\\Norve\\5.0", u"SetupFolder"))
    return *std::move(f);
  if (auto f = read_registry_text(reg::hive::local_machine, u"Software\\ORMEK Software\\Norve\\4.0",
                                  u"Norve4ProgramFolder"))
    return join(*std::move(f), u"setup");
  return unexpected(kNotFound, "Unable to determine setup folder!");
}

std::u16string setup_folder() { return find_setup_folder().value_or_throw(); }

expected<installer_state> find_installer_state() {
  const identity& id = own_identity();
  if (id.framework_in_use) return framework_state(id);
  installer_state s;
  auto folder = find_setup_folder();
  // Passes the setup-folder miss on with its code and message unchanged.
  if (!folder) return unexpected(folder.code(), folder.message());
  s.setup_folder = *std::move(folder);
  const std::string file = to_narrow(join(s.setup_folder, u"setup.ini"));
  if (!file_exists(file)) return missing_file(file);
  s.guid = ini_text(file, u"Common", u"GUID");
  // The edition is at least 1, so a stored 0 or a negative value becomes 1.
  s.edition = std::max(1, sys::ini::read_int(file, u"Common", u"Edition", 1));
  s.sub_edition = sys::ini::read_int(file, u"Common", u"SubEdition", 0);
  s.build_id = ini_text(file, u"Common", u"BuildId");
  s.cookie = ini_text(file, u"Common", u"Cookie");
  s.psh = ini_text(file, u"Common", u"Psh");
  s.gclid = ini_text(file, u"Common", u"Gclid");
  // Unregistered folders become empty strings instead of a failure.
  s.program_folder = find_program_folder(id.product_id).value_or(u"");
  s.data_folder = find_data_folder(id.product_id).value_or(u"");
  return s;
}

installer_state read_installer_state() { return find_installer_state().value_or_throw(); }

int32_t product_edition() {
  const auto state = find_installer_state();
  // Any miss gives -1, including a framework product whose ini file is missing.
  return state ? state->edition : -1;
}

std::vector<std::u16string> installed_components() {
  std::vector<std::u16string> out;
  auto program = find_program_folder(own_identity().product_id);
  if (!program) return out;
  const std::string file = to_narrow(join(*std::move(program), u"Components.ini"));
  sys::ini::document doc;
  // An unreadable Components.ini gives an empty list.
  if (sys::ini::document::load(file, doc) != 0) return out;
  for (const auto& [name, value] : doc.entries(u"Components")) {
    if (name.empty()) continue;
    // Each name's value is read again as an integer, and only counts above 0 are kept; for
    // example, "A=2" is listed and "B=0" is not.
    if (sys::ini::read_int(file, u"Components", name, 0) > 0) out.push_back(name);
  }
  return out;
}

bool is_component_installed(std::u16string_view component) {
  const identity& id = own_identity();
  if (id.framework_in_use)
    return sys::ini::read_int(veltan_ini(id), own_product_id() + u".groups", component, 0) != 0;
  for (const auto& name : installed_components())
    if (sys::equals_ascii_nocase(name, component)) return true;
  return false;
}

}  // namespace qmo::product
