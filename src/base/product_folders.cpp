/*
 * Finds a product's program and data folders in the local-machine registry, plus the company
 * folders built on the common application data folder. stored_folder checks a process-wide cache
 * keyed by machine root, product and kind, then tries the registry views. It appends only
 * successful lookups to the cache. The find_ forms return expected values; the plain forms turn a
 * miss into a thrown error. The no-argument forms use the own identity's product identifier.
 */
#include "base/product_folders.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "base/product_detail.h"
#include "base/product_identity.h"
#include "base/text.h"
#include "sys/registry/known_folders.h"
#include "sys/files/machine_root.h"

namespace qmo::product {

namespace reg = sys::reg;
using detail::join;

namespace {

// The code carried by both "not registered" misses below.
constexpr uint32_t kNotRegistered = 192;

enum class folder_kind { program, data };

struct folder_entry {
  std::string root;
  std::u16string product_id;
  folder_kind kind;
  std::u16string value;
};
// Allocated once and never freed, like the lock. It is searched linearly and only ever grows.
std::vector<folder_entry>& folder_cache() {
  static auto* v = new std::vector<folder_entry>;
  return *v;
}

// The folder value from the native, 64-bit and 32-bit views in turn, cached once found.
std::optional<std::u16string> stored_folder(std::u16string_view product_id, folder_kind kind) {
  // The root is read before the lock is taken, so each sandbox root gets its own entries.
  const std::string root = sys::machine_root();
  {
    std::lock_guard<std::mutex> lock(detail::cache_lock());
    for (const auto& e : folder_cache())
      if (e.kind == kind && e.product_id == product_id && e.root == root) return e.value;
  }
  const std::u16string key = registry_subkey(product_id);
  const char16_t* name = kind == folder_kind::program ? u"ProgramFolder" : u"DataFolder";
  // The first view that yields a non-empty text wins and is cached; later views are not consulted.
  for (const auto v : {reg::view::native, reg::view::wow64_64, reg::view::wow64_32}) {
    if (auto text = detail::read_registry_text(reg::hive::local_machine, key, name, v)) {
      std::lock_guard<std::mutex> lock(detail::cache_lock());
      folder_cache().push_back({root, std::u16string(product_id), kind, *text});
      return text;
    }
  }
  return std::nullopt;
}

}  // namespace

expected<std::u16string> find_program_folder(std::u16string_view product_id) {
  if (auto f = stored_folder(product_id, folder_kind::program)) return std::move(*f);
  return unexpected(
      kNotRegistered, exceptions::detail::format_one("Unable to determine program folder of product '%ls'!", product_id));
}

expected<std::u16string> find_data_folder(std::u16string_view product_id) {
  if (auto f = stored_folder(product_id, folder_kind::data)) return std::move(*f);
  // The default applies only to these two identifiers. For example, "norve-av" gives brand 1, so
  // company "Norve Software" and folder "Norve": <common app data>/Norve Software/Norve.
  if (product_id == u"norve-av" || product_id == u"qel-av") {
    const identity id = identity_from_product_id(product_id);
    auto common = find_known_folder(sys::kCsidlCommonAppData);
    // A known-folder miss is passed on with its own code and text, not the 192 miss.
    if (!common) return common;
    return join(join(*std::move(common), id.company_name), product_folder_name(id.brand));
  }
  return unexpected(kNotRegistered, "Unable to determine data folder!");
}

std::u16string program_folder(std::u16string_view product_id) {
  return find_program_folder(product_id).value_or_throw();
}
std::u16string data_folder(std::u16string_view product_id) { return find_data_folder(product_id).value_or_throw(); }
std::u16string program_folder() { return program_folder(own_identity().product_id); }
std::u16string data_folder() { return data_folder(own_identity().product_id); }

// Unlike find_data_folder, this throws when the common app data folder cannot be found, because it
// goes through known_folder.
std::u16string persistent_data_folder() {
  const identity& id = own_identity();
  return join(join(join(known_folder(sys::kCsidlCommonAppData), id.company_name), u"Persistent Data"),
              product_folder_name(id.brand));
}

std::u16string company_data_folder() {
  return join(known_folder(sys::kCsidlCommonAppData), own_identity().company_name);
}

expected<std::u16string> find_known_folder(int csidl) {
  std::string path;
  // The non-zero status of sys::known_folder becomes the code of the miss.
  if (const uint32_t rc = sys::known_folder(csidl, path); rc != 0) {
    // 96 bytes hold the message with any int value.
    char message[96];
    std::snprintf(message, sizeof message, "Unable to retrieve a path of the known folder (%d)!", csidl);
    return unexpected(rc, message);
  }
  return to_wide(path);
}

std::u16string known_folder(int csidl) { return find_known_folder(csidl).value_or_throw(); }

}  // namespace qmo::product
