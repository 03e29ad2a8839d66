// Product identity: which product of which brand this copy of the library belongs to, and the names
// that follow from it.
//
// The identity comes from the "ProductId" text of the version note of the image that holds this code
// (libpelbase.so, or the test binary that links the library's objects statically); the brand table
// turns it into company names and the product table (products.table, read by the build) into
// registry locations. Everything here is UTF-16; registry key paths keep "\" (they are a stored form).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::product {

struct identity {
  int32_t brand = 0;                 // 1 norve, 2 qel, 3 lunet, 4 ostrale
  std::u16string product_id;         // "norve-av"
  bool framework_in_use = false;     // "VeltanEnabled" == 1 under the persistent storage key
  std::u16string code_prefix;        // "qmo"
  std::u16string brand_word;         // "norve"
  std::u16string company_name;       // "Norve Software"
  std::u16string short_company_name; // "Norve"
  std::u16string legal_company_name; // "Norve Software"
  int32_t brand_index = 0;
};

// The identity of this library, built on first call and kept per machine root (under the runtime's
// thread-safe initialisation). Throws error with the code of the version note reader and the texts
// "There is no resource section in module", "Resource section is empty" or "Unable to determine
// product identifier from resources!"; fatal(0, "Unable to deduce brand from product identifier
// '%ls'!") for an identifier of no known brand. A failure is not cached: the next call tries again.
const identity& own_identity();

// Names the image whose version note gives the identity: an address inside it. By default the
// image that holds this code; a host that carries its own copy of this code beside libpelbase.so
// (the command-line host) points it into the library before the first call.
void set_identity_image(const void* address) noexcept;

// The brand fields for a product identifier from the brand table alone (framework_in_use false).
// Throws fatal(0, "Unable to deduce brand from product identifier '%ls'!").
identity identity_from_product_id(std::u16string_view product_id);

// Derived names of the own identity.
std::u16string own_product_id();          // "norve-av" for brand 1, "qel-av" for every other brand
std::u16string product_folder_name();     // "Norve" / "Antivirus"
std::u16string settings_file_name();      // "norve5.ini" / "settings.ini"
std::u16string persistent_storage_key();  // "QelPersistentStorage" for brand 2, else "NorvePersistentStorage"
std::u16string company_registry_subkey(); // "SOFTWARE\" + company name

// The same names for a given brand (tests; programs that ask about other identities).
std::u16string own_product_id(int32_t brand);
std::u16string product_folder_name(int32_t brand);
std::u16string settings_file_name(int32_t brand);
std::u16string persistent_storage_key(int32_t brand);

// Whether the product table lists the identifier.
[[nodiscard]] bool is_known_product(std::u16string_view product_id) noexcept;

// The local-machine subkey of a product ("SOFTWARE\Norve Software\Norve" for "norve-av"). Throws
// fatal(0, "Unable to determine registry subkey for product '%ls'!") for an identifier the product
// table does not list.
std::u16string registry_subkey(std::u16string_view product_id);

}  // namespace qmo::product
