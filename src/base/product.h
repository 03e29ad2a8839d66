// Product identity, install paths, placeholders and the installer state.
//
// One installed copy of the library belongs to one product of one brand. The identity comes from the
// "ProductId" text of the version note of the image that holds this code (libpelbase.so, or the
// test binary that links the library's objects statically); the brand table turns it into company
// names, registry locations and folder names.
//
// Paths are UTF-16 and use "/" between folders. Registry key paths keep "\" (they are a stored
// form). Registry values are read from the config store (src/sys/registry_store.h), HKLM for the
// product keys and HKCR for the persistent storage key.
//
// Failures are qmo::exceptions::error or fatal with the texts given at each function. Everything
// that is cached is built under the runtime's thread-safe static initialisation; a failure to build
// the identity is not cached, so the next call tries again.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The identity of this library, built on first call and kept. Throws error with the code of the
// version note reader and the texts "There is no resource section in module", "Resource section is
// empty" or "Unable to determine product identifier from resources!"; fatal(0, "Unable to deduce
// brand from product identifier '%ls'!") for an identifier of no known brand. A failure is not
// cached.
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

// The local-machine subkey of a product ("SOFTWARE\Norve Software\Norve" for "norve-av"). Throws
// fatal(0, "Unable to determine registry subkey for product '%ls'!") for an unknown identifier.
std::u16string registry_subkey(std::u16string_view product_id);

// "ProgramFolder" / "DataFolder" under the product's subkey, tried in the native, 64-bit and 32-bit
// views. The program folder throws error(192, "Unable to determine program folder of product
// '%ls'!"); the data folder falls back to <common app data>/<company>/<product folder> for
// "norve-av" and "qel-av" and throws error(192, "Unable to determine data folder!") otherwise.
// A folder once found is kept per machine root and product; a lookup that failed is tried again at
// the next call, so a sandbox set up after a first failed call is seen.
std::u16string program_folder(std::u16string_view product_id);
std::u16string data_folder(std::u16string_view product_id);
// Of the own identity.
std::u16string program_folder();
std::u16string data_folder();

// <common app data>/<company>/Persistent Data/<product folder>
std::u16string persistent_data_folder();
// <common app data>/<company>
std::u16string company_data_folder();

// A known folder by CSIDL number (28 local app data, 35 common app data, ...). Throws
// error(code, "Unable to retrieve a path of the known folder (%d)!").
std::u16string known_folder(int csidl);

// Expands path templates: environment variables, %CSIDL_COMMON_APPDATA%, %CSIDL_LOCAL_APPDATA%, the
// owner's table (values with double quotes removed), the product placeholders and
// %QmoPersistentDataPath%. A product placeholder whose lookup fails stays in the text; a result that
// still holds "%" throws error("unable to expand <result>").
class placeholder_expander {
 public:
  void add(std::u16string name, std::u16string value);
  [[nodiscard]] std::u16string expand(std::u16string_view text) const;

 private:
  std::vector<std::pair<std::u16string, std::u16string>> table_;
};

// placeholder_expander{}.expand(text).
std::u16string expand_placeholders(std::u16string_view text);

// Windows-style %NAME% expansion from the process environment. Names are looked up exactly first,
// then without regard to ASCII case (Windows names are case-insensitive, Linux ones are not).
// Unknown variables stay as they are. expand_environment_lenient never throws.
std::u16string expand_environment_lenient(std::u16string_view text);
// The strict form: throws error(203, "Unable to expand all environment variables for source
// '%ls'!") when "%" remains, error(206, "Unable to expand environment variables for string '%ls'!")
// when the result exceeds 32768 characters.
std::u16string expand_environment(std::u16string_view text);

// The temporary folder ($TMP, else $TEMP, else <root>/tmp), created with its missing levels and
// checked for writing. Throws error(code, "Unable to create directory '%s'!") or error(code,
// "Unable to open directory '%s' for writing!").
std::u16string temp_folder();
// "<folder>/qmo<16 hex digits>.tmp" naming neither an existing file nor folder when chosen.
std::u16string temp_file_name(std::u16string_view folder);

// 64 random bits from the process-wide cryptographic source.
uint64_t random64();

struct install_record {
  std::u16string guid;
  int64_t created = 0;                    // seconds since 1970
  std::optional<int64_t> uninstall_time;  // "AvUninstallTimestamp" when stored as a quadword
};

// A freshly drawn version-4 GUID text (lower case, no braces).
std::u16string make_install_guid(uint64_t a, uint64_t b);

// A drawn GUID and the current time, replaced by the stored "GUID" / "GuidCreated" of the persistent
// storage key when present. Nothing is written.
install_record persistent_install_guid();

// The installer state of the own product.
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
// Reads the state (setup.ini, or veltan.ini with the framework). Throws error when the setup
// folder cannot be found.
installer_state read_installer_state();
// The setup folder: "SetupFolder" under "Software\ORMEK Software\Norve" (then the "5.0" and "4.0"
// keys). Throws error(2, ...) when none is registered.
std::u16string setup_folder();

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
// Fills what can be read; a source that cannot be read leaves its fields empty.
product_information collect_product_information();

// The text of "product-info/version" of a framework product-info.xml, as four 16-bit numbers
// "a.b.c.d"; empty when the document is malformed, has no such element or the text is not four
// numbers of 0..65535. Reads only this one element: comments, processing instructions and other
// elements are skipped; a document type declaration is refused (no entity expansion).
std::u16string read_product_info_version(std::string_view xml);

// The edition (what basProductInfo returns): -1 when it cannot be read.
int32_t product_edition();

// Names of the installed components from "Components.ini" in the program folder (count > 0).
std::vector<std::u16string> installed_components();
// basIsComponentInstalled's rule (framework: "<id>.groups" of veltan.ini; else Components.ini).
bool is_component_installed(std::u16string_view component);

}  // namespace qmo::product
