/*
 * Works out which product and brand this library belongs to and derives names and registry
 * locations from that. own_identity reads "ProductId" from the version note of the image that
 * holds this code. It maps the text before the first dash to a row of the brand table and adds the
 * framework flag from the registry. It caches the result per machine root under the shared lock.
 * The per-brand name functions pick between fixed texts by brand number. registry_subkey builds
 * its path from a row of the product table.
 */
#include "base/product_identity.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/product_detail.h"
#include "base/text.h"
#include "sys/text/case_fold.h"
#include "sys/modules/image_notes.h"
#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"
#include "sys/core/win_codes.h"

namespace qmo::product {

namespace reg = sys::reg;
using exceptions::error;
using exceptions::fatal;

namespace {

struct brand_row {
  int32_t brand;
  const char16_t* word;
  const char16_t* code_prefix;
  const char16_t* company;
  const char16_t* short_company;
  const char16_t* legal_company;
  int32_t index;
};

// brand_index is not unique: brands 1 and 4 both carry 0.
constexpr brand_row kBrands[] = {
    {1, u"norve", u"qmo", u"Norve Software", u"Norve", u"Norve Software", 0},
    {2, u"qel", u"qel", u"QEL", u"QEL", u"QEL Technologies", 1},
    {3, u"lunet", u"lnu", u"Lunet", u"Lunet", u"Lunet", 2},
    {4, u"ostrale", u"ost", u"Ostrale", u"Ostrale", u"Ostrale", 0},
};

struct product_row {
  std::u16string_view product_id;
  std::u16string_view company;
  std::u16string_view folder;
  std::u16string_view registry_root;
};

constexpr product_row kProducts[] = {
#include "product_table.inc"
};

// Linear, exact and case-sensitive match on the identifier; nullptr when absent.
const product_row* find_product(std::u16string_view product_id) noexcept {
  for (const auto& row : kProducts)
    if (row.product_id == product_id) return &row;
  return nullptr;
}

struct identity_entry {
  std::string root;
  const identity* value;
};
// Identities are heap-allocated and never freed, so references returned by own_identity stay valid
// for the process lifetime.
std::vector<identity_entry>& identity_cache() {
  static auto* v = new std::vector<identity_entry>;
  return *v;
}

std::u16string product_id_from_note() {
  std::vector<std::pair<std::string, std::string>> fields;
  // The note of the image that holds this code: libpelbase.so.
  const uint32_t rc = sys::read_version_note(reinterpret_cast<const void*>(&product_id_from_note), fields);
  const auto code = static_cast<int32_t>(rc);
  // File-not-found and resource-data-not-found map to "no resource section"; every other non-zero
  // status maps to "Resource section is empty". The status becomes the error code.
  switch (rc) {
    case 0:
      break;
    case sys::win::kFileNotFound:
    case sys::win::kResourceDataNotFound:
      throw error(code, "There is no resource section in module");
    default:
      throw error(code, "Resource section is empty");
  }
  for (const auto& [name, value] : fields)
    if (sys::equals_ascii_nocase(name, "ProductId") && !value.empty()) return to_wide(value);
  throw error(static_cast<int32_t>(sys::win::kResourceNameNotFound),
              "Unable to determine product identifier from resources!");
}

// Reads "VeltanEnabled" under classes-root "<short company>PersistentStorage", for example
// "NorvePersistentStorage". A read failure, a non-DWORD type or any value other than 1 all give
// false.
bool read_framework_in_use(std::u16string_view short_company) {
  std::u16string key(short_company);
  key += u"PersistentStorage";
  reg::value val;
  if (reg::read_value(reg::hive::classes_root, key, u"VeltanEnabled", val) != 0) return false;
  if (val.type != reg::REG_DWORD) return false;
  const auto n = val.dword_value();
  return n && *n == 1;
}

}  // namespace


identity identity_from_product_id(std::u16string_view product_id) {
  // The brand word is the text before the first dash: "qel-av" gives "qel", which is brand 2. An
  // identifier with no dash, or a word that matches no row exactly, falls through to the throw.
  const size_t dash = product_id.find(u'-');
  if (dash != std::u16string_view::npos) {
    const std::u16string_view word = product_id.substr(0, dash);
    for (const auto& row : kBrands) {
      if (word == row.word) {
        identity id;
        id.brand = row.brand;
        id.product_id = std::u16string(product_id);
        id.code_prefix = row.code_prefix;
        id.brand_word = row.word;
        id.company_name = row.company;
        id.short_company_name = row.short_company;
        id.legal_company_name = row.legal_company;
        id.brand_index = row.index;
        return id;
      }
    }
  }
  throw fatal(0, "Unable to deduce brand from product identifier '%ls'!", product_id);
}

const identity& own_identity() {
  const std::string root = sys::machine_root();
  std::lock_guard<std::mutex> lock(detail::cache_lock());
  for (const auto& e : identity_cache())
    if (e.root == root) return *e.value;
  // Built under the lock so that concurrent first calls build it once; a throw leaves no entry, so
  // the next call tries again.
  auto built = std::make_unique<identity>(identity_from_product_id(product_id_from_note()));
  // The framework flag is filled only here, so identity_from_product_id alone always leaves it
  // false.
  built->framework_in_use = read_framework_in_use(built->short_company_name);
  // The pointer is pushed before release(). If push_back throws, the unique_ptr still owns and
  // frees the identity, and no entry is left.
  identity_cache().push_back({root, built.get()});
  return *built.release();
}

// Brand 1 gets the Norve texts; every other brand, including 3 and 4, gets the second texts in
// these three functions.
std::u16string own_product_id(int32_t brand) { return brand == 1 ? u"norve-av" : u"qel-av"; }
std::u16string product_folder_name(int32_t brand) { return brand == 1 ? u"Norve" : u"Antivirus"; }
std::u16string settings_file_name(int32_t brand) { return brand == 1 ? u"norve5.ini" : u"settings.ini"; }
// This one keys on brand 2 instead, so brands 1, 3 and 4 all get "NorvePersistentStorage".
std::u16string persistent_storage_key(int32_t brand) {
  return brand == 2 ? u"QelPersistentStorage" : u"NorvePersistentStorage";
}

std::u16string own_product_id() { return own_product_id(own_identity().brand); }
std::u16string product_folder_name() { return product_folder_name(own_identity().brand); }
std::u16string settings_file_name() { return settings_file_name(own_identity().brand); }
std::u16string persistent_storage_key() { return persistent_storage_key(own_identity().brand); }
// Built from the full company name, for example "SOFTWARE\Norve Software" for brand 1.
std::u16string company_registry_subkey() { return u"SOFTWARE\\" + own_identity().company_name; }

bool is_known_product(std::u16string_view product_id) noexcept { return find_product(product_id) != nullptr; }

std::u16string registry_subkey(std::u16string_view product_id) {
  const product_row* row = find_product(product_id);
  if (!row) throw fatal(0, "Unable to determine registry subkey for product '%ls'!", product_id);
  // The root, company and folder parts come from the product table row, not the brand table.
  std::u16string key(row->registry_root);
  key += u'\\';
  key += row->company;
  key += u'\\';
  key += row->folder;
  return key;
}

}  // namespace qmo::product
