/*
 * Answers what the running product is and where it lives: the product id is read from a version
 * note in a module, mapped to a brand identity and cached per machine root, and registry subkeys,
 * registered program and data folders and folders derived under the common application-data folder
 * all build on that identity. The same code expands path templates, makes temporary file names
 * from a locked cryptographic random source, reads or generates the installation GUID, and reads
 * installer state from either the framework's ini file or the setup ini.
 * collect_product_information runs most of these, dropping each error, to fill one report.
 */
#include "base/product.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/exceptions.h"
#include "base/ini_file.h"
#include "base/text.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/crypto_random.h"
#include "sys/environment.h"
#include "sys/file_io.h"
#include "sys/image_notes.h"
#include "sys/known_folders.h"
#include "sys/machine_root.h"
#include "sys/registry_store.h"
#include "sys/win_codes.h"

namespace qmo::product {

namespace reg = sys::reg;
using exceptions::error;
using exceptions::fatal;

namespace {

// One row per brand; identity_from_product_id matches the text before the first dash of a product
// id against word and copies the rest of the row into the identity. The index column is not
// unique: brands 1 and 4 both use 0.
struct brand_row {
  int32_t brand;
  const char16_t* word;
  const char16_t* code_prefix;
  const char16_t* company;
  const char16_t* short_company;
  const char16_t* legal_company;
  int32_t index;
};

constexpr brand_row kBrands[] = {
    {1, u"norve", u"qmo", u"Norve Software", u"Norve", u"Norve Software", 0},
    {2, u"qel", u"qel", u"QEL", u"QEL", u"QEL Technologies", 1},
    {3, u"lunet", u"lnu", u"Lunet", u"Lunet", u"Lunet", 2},
    {4, u"ostrale", u"ost", u"Ostrale", u"Ostrale", u"Ostrale", 0},
};

// registry_subkey joins format_root, first, a backslash and second; framework_folder also uses the
// product_id column to decide whether a framework id may have a registered data folder.
struct subkey_row {
  const char16_t* product_id;
  const char16_t* format_root;  // the part before the two texts
  const char16_t* first;
  const char16_t* second;
};

constexpr subkey_row kSubkeys[] = {
    {u"norve-av", u"SOFTWARE\\", u"Norve Software", u"Norve"},
    {u"qel-av", u"SOFTWARE\\", u"QEL", u"Antivirus"},
    {u"norve-veltan", u"SYSTEM\\Software\\", u"Norve Software", u"Veltan"},
    {u"qel-veltan", u"SYSTEM\\Software\\", u"QEL", u"Veltan"},
    {u"lunet-veltan", u"SYSTEM\\Software\\", u"Lunet", u"Veltan"},
};

// Order in which stored_folder tries the registry views; the first view holding a non-empty value
// wins.
constexpr reg::view kViews[] = {reg::view::native, reg::view::wow64_64, reg::view::wow64_32};

std::string narrow(std::u16string_view s) { return to_narrow(s); }
std::u16string wide(std::string_view s) { return to_wide(s); }

std::string format_int(const char* format, int value) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Caches live as long as the process (their small heap blocks are never freed, so nothing runs at
// exit) and are keyed by the machine root: the root never changes in a product process, but tests
// and the command-line host switch between sandboxes in one process.
std::mutex& cache_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// value points at a heap identity released from its unique_ptr and never freed, so references
// returned by own_identity stay valid for the whole process.
struct identity_entry {
  std::string root;
  const identity* value;
};
std::vector<identity_entry>& identity_cache() {
  static auto* v = new std::vector<identity_entry>;
  return *v;
}

// Only successful lookups are stored; a folder that is not registered is read from the registry
// again on each call.
struct folder_entry {
  std::string root;
  std::u16string product_id;
  int kind;  // 0 program folder, 1 data folder
  std::u16string value;
};
std::vector<folder_entry>& folder_cache() {
  static auto* v = new std::vector<folder_entry>;
  return *v;
}

// An empty or non-text value counts as absent, the same as a failed read.
std::optional<std::u16string> read_text(reg::hive h, std::u16string_view key, std::u16string_view name,
                                        reg::view v = reg::view::native) {
  reg::value val;
  if (reg::read_value(h, key, name, val, v) != 0) return std::nullopt;
  auto t = val.text();
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// Address inside the module whose version note names the product, stored with release and loaded
// with acquire so a reader sees it once set_identity_image has run; null means the module holding
// this code, found through a function's own address.
std::atomic<const void*> g_identity_image{nullptr};

std::u16string product_id_from_note() {
  std::vector<std::pair<std::string, std::string>> fields;
  const void* image = g_identity_image.load(std::memory_order_acquire);
  if (!image) image = reinterpret_cast<const void*>(&product_id_from_note);
  const uint32_t rc = sys::read_version_note(image, fields);
  const auto code = static_cast<int32_t>(rc);
  // Only kFileNotFound and kResourceDataNotFound are reported as no resource section; every other
  // nonzero status is reported as an empty section.
  switch (rc) {
    case 0:
      break;
    case sys::win::kFileNotFound:
    case sys::win::kResourceDataNotFound:
      throw error(code, "There is no resource section in module");
    default:
      throw error(code, "Resource section is empty");
  }
  // The field name matches without regard to case and the first non-empty ProductId wins; a note
  // holding only empty ones throws kResourceNameNotFound.
  for (const auto& [name, value] : fields)
    if (nocase::equal(std::string_view(name), std::string_view("ProductId")) && !value.empty()) return wide(value);
  throw error(static_cast<int32_t>(sys::win::kResourceNameNotFound),
              "Unable to determine product identifier from resources!");
}

// Reads the enabled value under classes_root at <short company>PersistentStorage; only a DWORD
// equal to 1 gives true, so a missing key, another type or any other number means the framework is
// off.
bool read_framework_in_use(std::u16string_view short_company) {
  std::u16string key(short_company);
  key += u"PersistentStorage";
  reg::value val;
  if (reg::read_value(reg::hive::classes_root, key, u"VeltanEnabled", val) != 0) return false;
  if (val.type != reg::REG_DWORD) return false;
  const auto n = val.dword_value();
  return n && *n == 1;
}

// "%s" of a format, with the text of `path` in narrow form.
std::string with_path(const char* format, std::u16string_view path) {
  return exceptions::detail::format_one(format, narrow(path));
}

std::u16string strip_quotes(std::u16string v) {
  v.erase(std::remove(v.begin(), v.end(), u'"'), v.end());
  return v;
}

void replace_all(std::u16string& text, std::u16string_view what, std::u16string_view with) {
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::u16string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// Windows-style expansion: an undefined name keeps its text and its closing "%" may open the next
// name, which is what ExpandEnvironmentStrings does with "%UNSET%%PATH%".
std::u16string expand_env(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 32);
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Example: "50%" has no closing '%', so the tail "%" is copied and the text stays "50%".
    const size_t close = text.find(u'%', i + 1);
    if (close == std::u16string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::u16string_view name = text.substr(i + 1, close - i - 1);
    if (!name.empty()) {
      if (auto value = sys::environment_value(narrow(name))) {
        out += wide(*value);
        i = close + 1;
        continue;
      }
    }
    out.push_back(u'%');
    out.append(name);
    i = close;
  }
  return out;
}

constexpr size_t kExpandBuffer = 4096;
constexpr size_t kStrictBuffer = 32768;

std::mutex& random_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::u16string known_folder_or_empty(int csidl) {
  std::string path;
  if (sys::known_folder(csidl, path) != 0) return {};
  return wide(path);
}

// Appends '/' unless a already ends with one, so join("", "x") gives "/x" and join("a/", "x")
// gives "a/x"; b is appended as given.
std::u16string join(std::u16string a, std::u16string_view b) {
  if (a.empty() || a.back() != u'/') a += u'/';
  a += b;
  return a;
}

std::u16string framework_folder(const identity& id);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity

void set_identity_image(const void* address) noexcept { g_identity_image.store(address, std::memory_order_release); }

// Only the text before the first dash is matched, and it must equal a word exactly, case included;
// an id with no dash or an unknown word throws fatal. The full id is kept as product_id.
identity identity_from_product_id(std::u16string_view product_id) {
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

// The machine root is read before taking the lock and keys the cache, so a switch of root builds a
// second identity instead of returning the first.
const identity& own_identity() {
  const std::string root = sys::machine_root();
  std::lock_guard<std::mutex> lock(cache_lock());
  for (const auto& e : identity_cache())
    if (e.root == root) return *e.value;
  // Built under the lock so that concurrent first calls build it once; a throw leaves no entry, so
  // the next call tries again.
  auto built = std::make_unique<identity>(identity_from_product_id(product_id_from_note()));
  // Framework use is read once per root here; registry changes after that are not seen by this
  // process.
  built->framework_in_use = read_framework_in_use(built->short_company_name);
  identity_cache().push_back({root, built.get()});
  return *built.release();
}

// Brand 1 selects the first text and any other brand, 3 and 4 included, the second;
// persistent_storage_key tests for 2 instead, so brand 3 gets the second id but the first storage
// key.
std::u16string own_product_id(int32_t brand) { return brand == 1 ? u"norve-av" : u"qel-av"; }
std::u16string product_folder_name(int32_t brand) { return brand == 1 ? u"Norve" : u"Antivirus"; }
std::u16string settings_file_name(int32_t brand) { return brand == 1 ? u"norve5.ini" : u"settings.ini"; }
std::u16string persistent_storage_key(int32_t brand) {
  return brand == 2 ? u"QelPersistentStorage" : u"NorvePersistentStorage";
}

std::u16string own_product_id() { return own_product_id(own_identity().brand); }
std::u16string product_folder_name() { return product_folder_name(own_identity().brand); }
std::u16string settings_file_name() { return settings_file_name(own_identity().brand); }
std::u16string persistent_storage_key() { return persistent_storage_key(own_identity().brand); }
std::u16string company_registry_subkey() { return u"SOFTWARE\\" + own_identity().company_name; }

// ---------------------------------------------------------------------------------------------
// Registry locations and folders

std::u16string registry_subkey(std::u16string_view product_id) {
  // The id must equal a row exactly; an id without a row throws fatal.
  for (const auto& row : kSubkeys) {
    if (product_id == row.product_id) {
      std::u16string key = row.format_root;
      key += row.first;
      key += u'\\';
      key += row.second;
      return key;
    }
  }
  throw fatal(0, "Unable to determine registry subkey for product '%ls'!", product_id);
}

namespace {
// The folder value from the native, 64-bit and 32-bit views in turn, cached once found.
std::optional<std::u16string> stored_folder(std::u16string_view product_id, int kind) {
  // The root is part of the key, so after a sandbox switch another root's folder is never
  // returned.
  const std::string root = sys::machine_root();
  {
    std::lock_guard<std::mutex> lock(cache_lock());
    for (const auto& e : folder_cache())
      if (e.kind == kind && e.product_id == product_id && e.root == root) return e.value;
  }
  // The lock is released during the registry reads; two threads missing at once may both append an
  // entry, and lookups return the first match.
  const std::u16string key = registry_subkey(product_id);
  const char16_t* name = kind == 0 ? u"ProgramFolder" : u"DataFolder";
  for (const auto v : kViews) {
    if (auto text = read_text(reg::hive::local_machine, key, name, v)) {
      std::lock_guard<std::mutex> lock(cache_lock());
      folder_cache().push_back({root, std::u16string(product_id), kind, *text});
      return text;
    }
  }
  return std::nullopt;
}
}  // namespace

std::u16string program_folder(std::u16string_view product_id) {
  if (auto f = stored_folder(product_id, 0)) return *f;
  throw error(192, "Unable to determine program folder of product '%ls'!", product_id);
}

std::u16string data_folder(std::u16string_view product_id) {
  if (auto f = stored_folder(product_id, 1)) return *f;
  // Only the two ids listed get a fallback, <common app data>/<company name>/<product folder
  // name>, built from that id's own brand rather than the running one; known_folder throws if the
  // common folder cannot be read.
  if (product_id == u"norve-av" || product_id == u"qel-av") {
    const identity id = identity_from_product_id(product_id);
    return join(join(known_folder(sys::kCsidlCommonAppData), id.company_name), product_folder_name(id.brand));
  }
  throw error(192, "Unable to determine data folder!");
}

std::u16string program_folder() { return program_folder(own_identity().product_id); }
std::u16string data_folder() { return data_folder(own_identity().product_id); }

// Unlike data_folder, never read from the registry: <common app data>/<company>/Persistent
// Data/<product folder name> for the running identity.
std::u16string persistent_data_folder() {
  const identity& id = own_identity();
  return join(join(join(known_folder(sys::kCsidlCommonAppData), id.company_name), u"Persistent Data"),
              product_folder_name(id.brand));
}

std::u16string company_data_folder() {
  return join(known_folder(sys::kCsidlCommonAppData), own_identity().company_name);
}

// The CSIDL number goes into the message and the query's status becomes the error code.
std::u16string known_folder(int csidl) {
  std::string path;
  if (const uint32_t rc = sys::known_folder(csidl, path); rc != 0)
    throw error(static_cast<int32_t>(rc), format_int("Unable to retrieve a path of the known folder (%d)!", csidl));
  return wide(path);
}

// ---------------------------------------------------------------------------------------------
// Expansion

void placeholder_expander::add(std::u16string name, std::u16string value) {
  if (name.empty()) return;
  if (name.front() != u'%') name = u"%" + name + u"%";
  table_.emplace_back(std::move(name), strip_quotes(std::move(value)));
}

std::u16string placeholder_expander::expand(std::u16string_view text) const {
  if (text.empty()) return {};
  std::u16string out = expand_env(text);
  // Only the environment-expanded text is bounded; later substitutions can push the result past
  // 4096.
  if (out.size() >= kExpandBuffer)
    throw error(static_cast<int32_t>(sys::win::kFilenameExcedRange), "unable to expand " + narrow(out));

  // Only placeholders that occur are looked up: a lookup reads the config store.
  auto has = [&out](std::u16string_view p) { return out.find(p) != std::u16string::npos; };
  if (has(u"%CSIDL_COMMON_APPDATA%"))
    replace_all(out, u"%CSIDL_COMMON_APPDATA%", known_folder_or_empty(sys::kCsidlCommonAppData));
  if (has(u"%CSIDL_LOCAL_APPDATA%"))
    replace_all(out, u"%CSIDL_LOCAL_APPDATA%", known_folder_or_empty(sys::kCsidlLocalAppData));

  for (const auto& [name, value] : table_) replace_all(out, name, value);

  struct product_placeholder {
    const char16_t* name;
    std::u16string (*lookup)();
  };
  static constexpr product_placeholder kProduct[] = {
      {u"%QmoCompanyDataDirectory%", [] { return company_data_folder(); }},
      {u"%QmoCompanyRegistrySubkey%", [] { return company_registry_subkey(); }},
      {u"%QmoDataDirectory%", [] { return data_folder(); }},
      {u"%QmoPersistentRegistrySubkey%", [] { return persistent_storage_key(); }},
      {u"%QmoProgramDirectoryRoot%", [] { return program_folder(); }},
      {u"%QmoProgramDirectoryNative%", [] { return program_folder(own_product_id()); }},
      {u"%QmoPersistentDataPath%", [] { return persistent_data_folder(); }},
  };
  for (const auto& p : kProduct) {
    if (!has(p.name)) continue;
    // fatal is rethrown before the error handler can take it, so an unknown brand or subkey stops
    // the expansion, while an ordinary error leaves the placeholder for the '%' check below.
    try {
      replace_all(out, p.name, p.lookup());
    } catch (const fatal&) {
      throw;
    } catch (const error&) {
      // The placeholder stays; the check below reports the text.
    }
  }
  if (has(u"%")) throw error("unable to expand " + narrow(out));
  return out;
}

std::u16string expand_placeholders(std::u16string_view text) { return placeholder_expander{}.expand(text); }

std::u16string expand_environment_lenient(std::u16string_view text) { return expand_env(text); }

std::u16string expand_environment(std::u16string_view text) {
  std::u16string out = expand_env(text);
  // Length is checked before a leftover '%', and both messages quote the input rather than the
  // expanded text.
  if (out.size() >= kStrictBuffer)
    throw error(static_cast<int32_t>(sys::win::kFilenameExcedRange),
                "Unable to expand environment variables for string '%ls'!", text);
  if (out.find(u'%') != std::u16string::npos)
    throw error(static_cast<int32_t>(sys::win::kEnvVarNotFound),
                "Unable to expand all environment variables for source '%ls'!", text);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Temporary files and random numbers

uint64_t random64() {
  // The lock serialises every caller of the random source; a nonzero status throws rather than
  // returning a zero value.
  std::lock_guard<std::mutex> lock(random_lock());
  uint64_t n = 0;
  if (const uint32_t rc = sys::crypto_random_bytes(&n, sizeof n); rc != 0)
    throw error(static_cast<int32_t>(rc), "Unable to read the cryptographic random source!");
  return n;
}

std::u16string temp_folder() {
  std::u16string folder;
  // TMP wins over TEMP; a variable that is set but empty is skipped, and sys::temp_folder is used
  // only when both give nothing.
  for (const char* name : {"TMP", "TEMP"}) {
    if (auto v = sys::environment_value(name); v && !v->empty()) {
      folder = wide(*v);
      break;
    }
  }
  if (folder.empty()) folder = wide(sys::temp_folder());
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  const std::string path = narrow(folder);
  if (uint32_t rc = sys::create_folders(path); rc != 0) {
    // Something other than a folder in the way makes the name no folder name.
    if (rc == sys::win::kAlreadyExists || rc == sys::win::kPathNotFound) rc = sys::win::kDirectory;
    throw error(static_cast<int32_t>(rc), with_path("Unable to create directory '%s'!", folder));
  }
  // Creation and the writability check run on every call, so a returned folder has passed both.
  if (const uint32_t rc = sys::check_folder_writable(path); rc != 0)
    throw error(static_cast<int32_t>(rc), with_path("Unable to open directory '%s' for writing!", folder));
  return folder;
}

std::u16string temp_file_name(std::u16string_view folder) {
  const std::string base = narrow(folder);
  // A folder whose path cannot hold files (a file in the way, no permission to look) makes every
  // name look taken; give up after a bounded number of draws instead of spinning.
  for (int attempt = 0; attempt < 256; ++attempt) {
    char name[64];
    // The name is "qmo", 16 lower-case hex digits of a fresh random64 draw, then ".tmp"; each draw
    // takes the random lock and may throw.
    std::snprintf(name, sizeof name, "%s%016" PRIx64 ".%s", "qmo", random64(), "tmp");
    std::string path = base;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    // The path is only tested; nothing is created here.
    if (!sys::path_taken(path)) return wide(path);
  }
  throw error(static_cast<int32_t>(sys::win::kFileExists),
              with_path("Unable to find a free temporary file name in '%s'!", folder));
}

// ---------------------------------------------------------------------------------------------
// Persistent installation record

std::u16string make_install_guid(uint64_t a, uint64_t b) {
  char buf[40];
  const auto byte = [b](int i) { return static_cast<unsigned char>(b >> (8 * i)); };
  // Lays a and b out as 8-4-4-4-12 hex groups: the low 32 bits of a, bits 32-47 of a, bits 48-59
  // of a under a top nibble of 4, the low byte of b with its top two bits forced to 10, then bytes
  // 1-7 of b, the layout of a version 4 UUID. Example: a = 0x0123456789ABCDEF and b = 0 give
  // 89abcdef-4567-4123-8000-000000000000.
  std::snprintf(buf, sizeof buf, "%08lx-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                static_cast<unsigned long>(a & 0xFFFFFFFFu), static_cast<unsigned short>(a >> 32),
                static_cast<unsigned short>(((a >> 48) & 0x0FFFu) | 0x4000u),
                static_cast<unsigned char>((b & 0x3Fu) | 0x80u), byte(1), byte(2), byte(3), byte(4), byte(5), byte(6),
                byte(7));
  return wide(buf);
}

// A fresh GUID and the current time are made first and stand when the key is missing or holds no
// usable GUID; nothing is written back, so such a GUID differs on each call. A missing key
// (kFileNotFound) counts as no values; other failures throw.
install_record persistent_install_guid() {
  install_record record;
  const uint64_t a = random64();
  const uint64_t b = random64();
  record.guid = make_install_guid(a, b);
  record.created = static_cast<int64_t>(std::time(nullptr));

  const std::u16string key = persistent_storage_key();
  std::vector<reg::named_value> values;
  const uint32_t rc = reg::enum_values(reg::hive::classes_root, key, values);
  if (rc != 0 && rc != sys::win::kFileNotFound)
    throw error(static_cast<int32_t>(rc), "Unable to open registry key '0x80000000\\%ls'!", key);
  for (const auto& v : values) {
    if (nocase::equal(v.name, u"GUID")) {
      if (auto t = v.val.text(); t && !t->empty()) {
        // A stored GUID resets created to 0, so it stays 0 unless a GuidCreated value supplies
        // one; when several GUID names match, the last one wins.
        record.guid = *t;
        record.created = 0;
        for (const auto& c : values) {
          if (!nocase::equal(c.name, u"GuidCreated")) continue;
          if (auto ct = c.val.text()) {
            const std::string s = narrow(*ct);
            char* end = nullptr;
            // Parsed as decimal; text with no leading number leaves created at 0, while anything
            // after the digits is ignored.
            const long long n = std::strtoll(s.c_str(), &end, 10);
            if (end != s.c_str()) record.created = n;
          } else if (auto q = c.val.qword_value()) {
            record.created = static_cast<int64_t>(*q);
          }
        }
      }
    } else if (nocase::equal(v.name, u"AvUninstallTimestamp") && v.val.type == reg::REG_QWORD) {
      if (auto q = v.val.qword_value()) record.uninstall_time = static_cast<int64_t>(*q);
    }
  }
  return record;
}

// ---------------------------------------------------------------------------------------------
// Installer state

namespace {

// The framework id is the brand word plus a fixed suffix; only an id with a subkey row is looked
// up in the registry, and otherwise, or when no folder is registered, a fixed folder under <common
// app data>/<company name> is used.
std::u16string framework_folder(const identity& id) {
  const std::u16string framework_id = id.brand_word + u"-veltan";
  for (const auto& row : kSubkeys) {
    if (framework_id != row.product_id) continue;
    if (auto f = stored_folder(framework_id, 1)) return *f;
  }
  return join(join(known_folder(sys::kCsidlCommonAppData), id.company_name), u"Veltan");
}

std::string veltan_ini(const identity& id) { return narrow(join(framework_folder(id), u"veltan.ini")); }

std::u16string veltan_common_files_dir(const identity& id, std::u16string_view product_id) {
  if (product_id.empty()) throw error("Empty product id for get_product_veltan_common_files_dir.");
  return join(join(framework_folder(id), u"common"), product_id);
}

bool file_exists(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return static_cast<bool>(f);
}

std::u16string ini_text(const std::string& file, std::u16string_view section, std::u16string_view key) {
  return ini::read_string(file, section, key, u"");
}

}  // namespace

// Three registry locations are tried in order, all in the native view; only the last names a
// program folder, so "setup" is appended to it.
std::u16string setup_folder() {
  static constexpr std::u16string_view kSetupKey = u"Software\\ORMEK Software\\Norve";
  if (auto f = read_text(reg::hive::local_machine, kSetupKey, u"SetupFolder")) return *f;
  if (auto f = read_text(reg::hive::local_machine, u"Software\\ORMEK Software\\Norve\\5.0", u"SetupFolder")) return *f;
  if (auto f = read_text(reg::hive::local_machine, u"Software\\ORMEK Software\\Norve\\4.0", u"Norve4ProgramFolder"))
    return join(*f, u"setup");
  throw error(static_cast<int32_t>(sys::win::kFileNotFound), "Unable to determine setup folder!");
}

installer_state read_installer_state() {
  const identity& id = own_identity();
  installer_state s;
  s.framework = id.framework_in_use;
  // Framework installs take everything from the framework's ini, under a section named by
  // own_product_id; setup_folder, build_id, psh, gclid and sub_edition are not set on this path.
  if (s.framework) {
    const std::string file = veltan_ini(id);
    if (!file_exists(file)) throw error(static_cast<int32_t>(sys::win::kFileNotFound), with_path("Unable to read '%s'!", wide(file)));
    const std::u16string section = own_product_id();
    s.program_folder = ini_text(file, section, u"product-dir");
    s.data_folder = ini_text(file, section, u"company-install-path");
    s.guid = ini_text(file, section, u"install_guid");
    s.cookie = ini_text(file, section, u"cookie");
    // Edition defaults to 0 here, unlike the setup path's minimum of 1.
    s.edition = ini::read_int(file, section + u".product", u"Edition", 0);
    const std::string xml_path = narrow(join(veltan_common_files_dir(id, section), u"product-info.xml"));
    // The document is a few hundred bytes; anything near the bound is not one.
    std::string bytes;
    // A nonzero status from the read leaves product_version empty rather than throwing.
    if (sys::read_whole_file(xml_path, bytes, 1u << 20) == 0) s.product_version = read_product_info_version(bytes);
    return s;
  }
  s.setup_folder = setup_folder();
  const std::string file = narrow(join(s.setup_folder, u"setup.ini"));
  if (!file_exists(file)) throw error(static_cast<int32_t>(sys::win::kFileNotFound), with_path("Unable to read '%s'!", wide(file)));
  s.guid = ini_text(file, u"Common", u"GUID");
  // Edition is at least 1: a missing key gives 1, and 0 or a negative value is raised to 1.
  s.edition = std::max(1, ini::read_int(file, u"Common", u"Edition", 1));
  s.sub_edition = ini::read_int(file, u"Common", u"SubEdition", 0);
  s.build_id = ini_text(file, u"Common", u"BuildId");
  s.cookie = ini_text(file, u"Common", u"Cookie");
  s.psh = ini_text(file, u"Common", u"Psh");
  s.gclid = ini_text(file, u"Common", u"Gclid");
  // A folder lookup that fails leaves its field empty instead of failing the whole state.
  try {
    s.program_folder = program_folder();
  } catch (const error&) {
  }
  try {
    s.data_folder = data_folder();
  } catch (const error&) {
  }
  return s;
}

int32_t product_edition() {
  try {
    return read_installer_state().edition;
  } catch (const error&) {
    return -1;
  }
}

std::vector<std::u16string> installed_components() {
  // program_folder may throw; a Components.ini that does not load gives an empty list.
  const std::string file = narrow(join(program_folder(), u"Components.ini"));
  std::vector<std::u16string> out;
  ini::document doc;
  if (ini::document::load(file, doc) != 0) return out;
  for (const auto& [name, value] : doc.entries(u"Components")) {
    if (name.empty()) continue;
    // Each name is read again through read_int, so only entries whose value parses as a positive
    // integer count.
    if (ini::read_int(file, u"Components", name, 0) > 0) out.push_back(name);
  }
  return out;
}

bool is_component_installed(std::u16string_view component) {
  const identity& id = own_identity();
  // With the framework, membership is a nonzero value in the <product id>.groups section;
  // otherwise names are compared without regard to case.
  if (id.framework_in_use)
    return ini::read_int(veltan_ini(id), own_product_id() + u".groups", component, 0) != 0;
  for (const auto& name : installed_components())
    if (nocase::equal(name, component)) return true;
  return false;
}

product_information collect_product_information() {
  product_information info;
  // Runs one step and drops an error, so each field keeps its default when its source fails;
  // exceptions not derived from error still propagate.
  auto attempt = [](auto&& fn) {
    try {
      fn();
    } catch (const error&) {
    }
  };
  attempt([&] { info.program_folder = program_folder(); });
  attempt([&] { info.data_folder = data_folder(); });
  attempt([&] { info.persistent_data_folder = persistent_data_folder(); });
  // The installer state is read before the persistent record so that its GUID takes priority; the
  // registry GUID is used only when the state gave none.
  attempt([&] {
    const installer_state s = read_installer_state();
    info.install_guid = s.guid;
    info.cookie = s.cookie;
    info.build_id = s.build_id;
    info.edition = s.edition;
    info.sub_edition = s.sub_edition;
    if (!s.product_version.empty()) info.program_version = s.product_version;
  });
  attempt([&] {
    if (info.install_guid.empty()) info.install_guid = persistent_install_guid().guid;
  });
  uint8_t hw[32];
  // A zero status means the 32 bytes are filled; they become 64 upper-case hex digits, each
  // snprintf writing two digits and a terminator into the 65-byte buffer, and the view stops
  // before the final terminator.
  if (GetHardwareId(hw) == 0) {
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02X", hw[i]);
    info.hardware_id = wide(std::string_view(hex, 64));
  }
  attempt([&] {
    // The registry Version is used only when product-info.xml gave no version, which is why this
    // step runs after the installer state.
    if (info.program_version.empty())
      if (auto v = read_text(reg::hive::local_machine, registry_subkey(own_identity().product_id), u"Version"))
        info.program_version = *v;
  });
  if (!info.data_folder.empty()) {
    const std::u16string& data = info.data_folder;
    const std::string defs = narrow(join(data, u"defs/qmodefs.ini"));
    // The Definitions/Version value is read first and serves as the default when Latest/Version is
    // absent.
    info.definitions_version = ini::read_string(defs, u"Latest", u"Version", ini_text(defs, u"Definitions", u"Version"));
    attempt([&] {
      info.debug_logging = ini::read_int(narrow(join(data, settings_file_name())), u"Common", u"DebugLogging", 0) != 0;
    });
    const std::string stats = narrow(join(data, u"Stats.ini"));
    info.last_program_url = ini_text(stats, u"Urls", u"LastPgmUrl");
    info.last_definitions_url = ini_text(stats, u"Urls", u"LastVpsUrl");
    // Reboot flags are true when the marker file can be opened; its content is not read.
    info.reboot_needed = file_exists(narrow(join(data, u"Reboot.txt")));
    info.engine_reboot_needed = file_exists(narrow(join(data, u"VezReboot.txt")));
    info.firewall_reboot_needed = file_exists(narrow(join(data, u"FwReboot.txt")));
  }
  {
    // Only the first line is used, with trailing spaces, tabs and CR removed; a file that cannot
    // be opened or read leaves machine_id empty.
    std::ifstream in(sys::under_root("/etc/machine-id"));
    std::string line;
    if (in && std::getline(in, line)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
      info.machine_id = wide(line);
    }
  }
  return info;
}

}  // namespace qmo::product
