#include "settings/imex.h"

#include <charconv>
#include <ctime>
#include <optional>

#include "base/boundary.h"
#include "base/log.h"
#include "base/product.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "pelbase/imex.h"
#include "pelbase/system.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "qmoEngLdr/qmoEngLdr.h"
#include "settings/password_store.h"
#include "settings/settings_files.h"
#include "sys/text/case_fold.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/files/ini_file.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::settings {

namespace {

constexpr char16_t kManifestName[] = u"settings.manifest";
constexpr char16_t kSettingsSection[] = u"Settings";
constexpr char16_t kInformationSection[] = u"Information";
constexpr char16_t kProxyCopy[] = u"tmp_proxy.ini";
constexpr char16_t kInstalledProxy[] = u"setup/Proxy.ini";
constexpr uint32_t kCorrupt = 1392;
constexpr size_t kMaxManifestSize = 1u << 20;
constexpr int32_t kDefaultPackageBound = 64 << 20;

struct item {
  std::u16string_view key;
  std::u16string_view files;  // item 0 takes the main settings file instead
};

constexpr item kItems[ImexConfiguration::kItemCount] = {
    {u"Scan_Tasks", u""},
    {u"FileSystemShield", u"FileSystemShield.ini"},
    {u"EmailShield", u"EmailShield.ini"},
    {u"WebShield", u"WebShield.ini"},
    {u"P2PShield", u"P2PShield.ini"},
    {u"IMShield", u"IMShield.ini"},
    {u"NetworkShield", u"NetworkShield.ini"},
    {u"ScriptShield", u"ScriptShield.ini"},
    {u"BehaviorShield", u"BehaviorShield.ini"},
    {u"AntiSpamShield", u"AntiSpamShield.ini:Spamconf\\approvedsenders:Spamconf\\blockedsenders"},
    {u"ExchangeShield", u"ExchangeShield.ini"},
    {u"SharepointShield", u"SharepointShield.ini"},
    {u"SiteBlocking", u"WebShield.ini"},
    {u"Sandbox", u"vez_lconfig.xml"},
    {u"Firewall", u"fw\\config.xml:fw\\macaddr.db:fw\\networks.xml:fw\\ports.xml:fw\\rules.xml"},
    {u"Passwords", u"qmoResp.dat"},
    {u"", u""},  // reserved
    {u"GlobalExclusions", u"exclusions.ini"},
    {u"AntiRansomwareShield", u"AntiRansomwareShield.ini"},
    {u"BrowserProtectionShield", u"BrowserProtection.ini"},
    {u"Proxy", u"tmp_proxy.ini"},
    {u"IDP", u"IDP.ini"},
    {u"SDS", u"datascan\\datascan.ini:datascan\\datascan_processes.ini"},
    {u"Morphisec", u""},
    {u"SecureDnsShieldDND", u"SecureDnsShield.ini"},
    {u"", u"gaming_mode\\ddowignorelist.json"},
};

bool selected(uint32_t mask, uint32_t i) {
  return i < ImexConfiguration::kItemCount && i != ImexConfiguration::kReservedItem && (mask >> i & 1u) != 0;
}

// The stored form ("fw\rules.xml") as a path on disk ("fw/rules.xml").
std::u16string disk_path(std::u16string_view stored) {
  std::u16string out(stored);
  for (char16_t& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

// A path inside its folder: no leading separator, no empty, "." or ".." part.
bool relative_inside(std::u16string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of(u"/\\", start);
    const std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

uint32_t delete_if_present(const std::u16string& path) {
  const uint32_t rc = dep_fsDeleteFile(path.c_str());
  return rc == sys::win::kFileNotFound || rc == sys::win::kPathNotFound ? sys::win::kSuccess : rc;
}

// The engine library's archive facility for the length of one call.
class engine_archives {
 public:
  engine_archives() = default;
  engine_archives(const engine_archives&) = delete;
  engine_archives& operator=(const engine_archives&) = delete;
  ~engine_archives() {
    if (work_) (void)avworkClose(work_);
    if (handle_) (void)avldrCloseModule(handle_);
  }
  uint32_t open() {
    if (avldrCreateHandle(&handle_) != 0 || !handle_) {
      handle_ = nullptr;
      return sys::win::kNotEnoughMemory;
    }
    if (const int32_t rc = avldrLoadModule(handle_, AVLDR_MODULE_ARCHIVES)) return static_cast<uint32_t>(rc);
    if (const int32_t rc = avworkInitialize(handle_, AVWORK_MODE_ARCHIVES, AVWORK_FLAGS_ARCHIVES, &work_)) {
      work_ = nullptr;
      return static_cast<uint32_t>(rc);
    }
    return sys::win::kSuccess;
  }
  void* work() const { return work_; }

 private:
  void* handle_ = nullptr;
  void* work_ = nullptr;
};

// The password store lets go of its file while the transfer reads or replaces it, as a close does,
// and is opened again afterwards. A store that this process did not hold open stays closed: opening
// it on the caller's behalf would keep the file locked for the rest of the process.
class password_store_release {
 public:
  explicit password_store_release(bool wanted) {
    if (wanted && the_password_store().open_count() > 0) {
      the_password_store().close();
      released_ = true;
    }
  }
  void reopen() {
    if (released_) (void)the_password_store().open();
    released_ = false;
  }

 private:
  bool released_ = false;
};

void log_refusal(const std::string& text) { log::write(log::warning, log::kCategoryBase, text); }

// The package name rule, one for unpack and import: a stored path of the item table ("fw\rules.xml")
// names the file whose parts equal its parts with ASCII letters in any case, as the unpack filter
// takes them from the archive. 0 and the spelling on disk below `folder` ("FW/Rules.XML"); 2 when
// no file answers; 1392 when two do, since either choice would silently drop the other.
uint32_t find_package_file(const std::string& folder, std::u16string_view stored, std::string& found) {
  const std::string wanted = sys::utf16_to_utf8(disk_path(stored));
  found.clear();
  size_t start = 0;
  for (;;) {
    const size_t slash = wanted.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string_view part = std::string_view(wanted).substr(start, last ? std::string::npos : slash - start);
    std::vector<sys::folder_entry> entries;
    const uint32_t rc = sys::list_folder(found.empty() ? folder : folder + "/" + found, entries);
    if (rc == sys::win::kFileNotFound || rc == sys::win::kPathNotFound) return sys::win::kFileNotFound;
    if (rc != 0) return rc;
    const sys::folder_entry* match = nullptr;
    for (const auto& e : entries) {
      // Whatever answers counts, a link or a folder too: its reader refuses it then, where taking it
      // for absent would delete the installation's file.
      if (!sys::equals_ascii_nocase(e.name, part)) continue;
      if (match) {
        log_refusal("The settings package holds both " + match->name + " and " + e.name + " for " + wanted);
        return kCorrupt;
      }
      match = &e;
    }
    if (!match) return sys::win::kFileNotFound;
    if (!found.empty()) found.push_back('/');
    found += match->name;
    if (last) return sys::win::kSuccess;
    start = slash + 1;
  }
}

// Gives a file of the unpacked package the item table's spelling, so that the folder reads the same
// to every later reader (this import and any older one). 0, also when the package lacks it.
uint32_t spell_as_table(int staging, const std::string& staging_path, std::u16string_view stored) {
  std::string found;
  const uint32_t rc = find_package_file(staging_path, stored, found);
  if (rc == sys::win::kFileNotFound) return sys::win::kSuccess;
  if (rc != 0) return rc;
  const std::string wanted = sys::utf16_to_utf8(disk_path(stored));
  if (found == wanted) return sys::win::kSuccess;
  const size_t from_slash = found.rfind('/');
  const size_t to_slash = wanted.rfind('/');
  sys::unique_fd from;
  sys::unique_fd to;
  if (const uint32_t open = sys::open_folders_in(staging, from_slash == std::string::npos ? "" : found.substr(0, from_slash), 0700, from))
    return open;
  if (const uint32_t open = sys::open_folders_in(staging, to_slash == std::string::npos ? "" : wanted.substr(0, to_slash), 0700, to))
    return open;
  return sys::move_file_in(from.get(), found.substr(from_slash + 1), to.get(), wanted.substr(to_slash + 1));
}

// The manifest of an unpacked folder; a folder without one lists nothing, as a missing profile file
// does. 1392 when it is damaged.
uint32_t load_manifest(int folder, sys::ini::document& manifest) {
  std::string bytes;
  uint32_t rc = sys::read_whole_file_in(folder, sys::utf16_to_utf8(kManifestName), bytes, kMaxManifestSize);
  if (rc == sys::win::kFileNotFound) return sys::win::kSuccess;
  if (rc == 0) rc = sys::ini::document::parse(bytes, manifest);
  return rc == sys::win::kInvalidData || rc == sys::win::kFileTooLarge ? kCorrupt : rc;
}

// Whether the manifest says that the package holds the item: its key has a value.
bool manifest_lists(const sys::ini::document& manifest, uint32_t item) {
  const std::u16string* value = manifest.get(kSettingsSection, ImexConfiguration::item_key(item));
  return value && !sys::ini::unquoted(*value).empty();
}

// A file of a package that its reader would refuse is refused before anything changes: an INI file
// must parse, the password file must be one the store accepts.
uint32_t check_restored_content(std::u16string_view path, std::string_view content) {
  if (sys::ends_with_ascii_nocase(path, u".ini")) {
    sys::ini::document doc;
    if (sys::ini::document::parse(content, doc) != 0) return kCorrupt;
  }
  if (sys::equals_ascii_nocase(path, kPasswordFileName) && !password_file_intact(content.size())) return kCorrupt;
  return sys::win::kSuccess;
}

// The largest settings package the transfer unpacks, a setting: packages hold a few INI files.
uint64_t package_bound() {
  int32_t bound = kDefaultPackageBound;
  try {
    bound = read_int(NorvePropertyPath(predefined_store::settings, u"Common", u"MaxSettingsPackageSize"),
                     kDefaultPackageBound);
  } catch (const std::exception&) {
    // No settings module: the default stands.
  }
  return bound > 0 ? static_cast<uint64_t>(bound) : static_cast<uint64_t>(kDefaultPackageBound);
}

bool mapped_product_family() {
  // The one family whose editions the manifest folds into two numbers: the installations of the
  // second brand.
  return product::own_identity().brand == 2;
}

}  // namespace

bool add_item_paths(std::u16string_view list, std::vector<std::u16string>& paths) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(u':', start);
    if (end == std::u16string_view::npos) end = list.size();
    const std::u16string_view part = list.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (!relative_inside(part)) return false;
    bool known = false;
    for (const auto& p : paths) known = known || sys::equals_ascii_nocase(p, part);
    if (!known) paths.emplace_back(part);
  }
  return true;
}

int32_t manifest_product(int32_t edition, bool mapped_family) noexcept {
  if (!mapped_family) return edition;
  switch (edition) {
    case 1: case 2: case 3: case 12: case 14: case 18: case 19:
      return 1;
    default:
      return 15;
  }
}

ImexConfiguration::ImexConfiguration()
    : data_folder_(product::data_folder()),
      program_folder_(product::program_folder()),
      manifest_path_(in_folder(data_folder_, kManifestName)),
      main_settings_file_(product::settings_file_name()) {}

std::u16string_view ImexConfiguration::item_key(uint32_t item) noexcept {
  return item < kItemCount && item != kReservedItem ? kItems[item].key : std::u16string_view();
}

std::u16string ImexConfiguration::item_files(uint32_t item) const {
  if (item >= kItemCount || item == kReservedItem) return {};
  return item == 0 ? main_settings_file_ : std::u16string(kItems[item].files);
}

uint32_t ImexConfiguration::export_settings(const std::u16string& package, uint32_t mask, uint32_t version) {
  engine_archives engine;
  if (const uint32_t rc = engine.open()) return rc;
  if (const int32_t rc = basValidatePath(package.c_str(), false)) return static_cast<uint32_t>(rc);

  // The manifest goes again whatever happens below.
  struct manifest_removal {
    const std::u16string& path;
    ~manifest_removal() { (void)dep_fsDeleteFile(path.c_str()); }
  } removal{manifest_path_};

  sys::ini::document manifest;
  manifest.set_encoding(sys::ini::encoding::utf16le_bom);
  for (uint32_t i = 0; i < kItemCount; ++i) {
    if (selected(mask, i) && manifest.set(kSettingsSection, item_key(i), item_files(i)) != 0) return sys::win::kInvalidData;
  }
  const std::u16string time_text = to_wide(std::to_string(static_cast<long long>(std::time(nullptr))));
  const std::u16string product_text = to_wide(std::to_string(manifest_product(product::product_edition(), mapped_product_family())));
  const std::u16string version_text = to_wide(std::to_string(version));
  if (manifest.set(kInformationSection, u"Time", time_text) != 0 ||
      manifest.set(kInformationSection, u"Product", product_text) != 0 ||
      manifest.set(kInformationSection, u"Version", version_text) != 0)
    return sys::win::kInvalidData;
  if (const uint32_t rc = manifest.save(sys::utf16_to_utf8(manifest_path_))) return rc;

  std::vector<std::u16string> paths{kManifestName};
  for (uint32_t i = 0; i < kItemCount; ++i) {
    if (selected(mask, i)) (void)add_item_paths(item_files(i), paths);
  }

  password_store_release passwords(selected(mask, kPasswordsItem));
  const bool proxy = selected(mask, kProxyItem);
  if (proxy) (void)copy_file_over(in_folder(program_folder_, kInstalledProxy), in_folder(data_folder_, kProxyCopy));

  std::u16string list;
  for (const auto& p : paths) {
    const std::u16string path = disk_path(p);
    if (!avfilesFileExistsS(engine.work(), in_folder(data_folder_, path).c_str())) continue;
    list += path;
    list.push_back(u'\0');
  }
  list.push_back(u'\0');
  // The archive takes the package's name only when it is complete, so an older package stays until
  // then instead of being deleted first.
  const int32_t rc =
      avfilesPackArchiveS(engine.work(), AVFILES_ARCHIVE_ZIP, package.c_str(), data_folder_.c_str(), list.c_str());

  if (proxy) (void)delete_if_present(in_folder(data_folder_, kProxyCopy));
  passwords.reopen();
  return static_cast<uint32_t>(rc);
}

uint32_t ImexConfiguration::unpack_package(const std::u16string& package, const std::u16string& target,
                                           uint32_t& mask, int32_t& product) {
  mask = 0;
  product = -1;
  engine_archives engine;
  if (const uint32_t rc = engine.open()) return rc;
  if (const int32_t rc = basValidatePath(target.c_str(), true)) return static_cast<uint32_t>(rc);
  // The package goes into a fresh staging folder beside the target and takes the target's place only
  // once it was read whole and found to be a settings package; a target that holds anything is
  // refused, since files of an earlier package left there would be imported as this one's.
  std::string target_path = sys::utf16_to_utf8(target);
  while (target_path.size() > 1 && target_path.back() == '/') target_path.pop_back();
  std::vector<sys::folder_entry> present;
  if (const uint32_t rc = sys::list_folder(target_path, present)) return rc;
  if (!present.empty()) {
    log_refusal("Unpacking " + sys::utf16_to_utf8(package) + ": the folder " + target_path + " is not empty");
    return sys::win::kDirNotEmpty;
  }
  const std::string parent_path = sys::parent_folder(target_path);
  const std::string target_leaf = target_path.substr(target_path.rfind('/') + 1);
  sys::unique_fd parent;
  if (const uint32_t rc = sys::open_folder(parent_path, parent)) return rc;
  constexpr std::string_view kStagingStem = ".settings-unpack";
  // Staging folders of unpacks that were killed go first; a live one is locked and stays.
  (void)sys::remove_abandoned_temporaries(parent.get(), [&](std::string_view name) { return sys::temporary_target(name) == kStagingStem; });
  std::string staging_name;
  sys::unique_fd staging;
  if (const uint32_t rc = sys::create_staging_folder(parent.get(), kStagingStem, staging_name, staging)) return rc;
  const std::string staging_path = parent_path + "/" + staging_name;
  struct staging_removal {
    int parent;
    const std::string& name;
    bool placed = false;
    ~staging_removal() {
      if (!placed) (void)sys::remove_tree_in(parent, name);
    }
  } removal{parent.get(), staging_name};

  // A package holds the manifest and files of the item table; nothing else of it is written.
  std::vector<std::u16string> names{kManifestName};
  for (uint32_t i = 0; i < kItemCount; ++i) (void)add_item_paths(item_files(i), names);
  std::u16string only;
  for (const auto& n : names) {
    only += n;
    only.push_back(u'\0');
  }
  only.push_back(u'\0');
  if (const int32_t rc = avfilesUnpackArchiveLimitS(engine.work(), package.c_str(), sys::utf8_to_utf16(staging_path).c_str(),
                                                    package_bound(), only.c_str()))
    return static_cast<uint32_t>(rc);

  for (const auto& n : names) {
    if (const uint32_t rc = spell_as_table(staging.get(), staging_path, n)) return rc;
  }
  const std::string manifest_name = sys::utf16_to_utf8(kManifestName);
  if (!sys::is_regular_file(staging_path + "/" + manifest_name)) {
    log_refusal("Unpacking " + sys::utf16_to_utf8(package) + ": not a settings package (" +
                (sys::is_directory_in(staging.get(), manifest_name) ? "its settings.manifest is a folder" : "no settings.manifest") + ")");
    return sys::win::kInvalidData;
  }
  sys::ini::document manifest;
  if (const uint32_t rc = load_manifest(staging.get(), manifest)) {
    log_refusal("Unpacking " + sys::utf16_to_utf8(package) + ": its settings.manifest cannot be read (" + std::to_string(rc) + ")");
    return rc;
  }
  if (const uint32_t rc = sys::place_folder_in(parent.get(), staging_name, parent.get(), target_leaf)) return rc;
  removal.placed = true;
  for (uint32_t i = 0; i < kItemCount; ++i) {
    if (i != kReservedItem && manifest_lists(manifest, i)) mask |= 1u << i;
  }
  const std::u16string* edition = manifest.get(kInformationSection, u"Product");
  product = edition ? sys::ini::parse_int(sys::ini::unquoted(*edition), -1) : -1;
  return sys::win::kSuccess;
}

uint32_t ImexConfiguration::import_settings(const std::u16string& folder, uint32_t mask) {
  // A folder without a manifest is no unpacked package: importing nothing from a mistyped folder
  // would be reported as a success.
  sys::file_head head;
  if (const uint32_t rc = sys::read_file_head(sys::utf16_to_utf8(in_folder(folder, kManifestName)), 0, head)) return rc;
  if (!head.regular) return sys::win::kFileNotFound;
  sys::unique_fd unpacked;
  if (const uint32_t rc = sys::open_folder(sys::utf16_to_utf8(folder), unpacked)) return rc;
  sys::ini::document manifest;
  if (const uint32_t rc = load_manifest(unpacked.get(), manifest)) return rc;

  // The manifest only says which items the package holds; which files an item restores is this
  // installation's item table, so a package can never reach a file of an item that was not chosen.
  std::vector<std::u16string> paths;
  for (uint32_t i = 0; i < kItemCount; ++i) {
    if (selected(mask, i) && manifest_lists(manifest, i)) (void)add_item_paths(item_files(i), paths);
  }

  // Everything is read and checked before the first change: a file the import cannot take stops it
  // with the data folder as it was.
  struct restored {
    std::u16string path;  // on disk, relative to the data folder
    std::string in_package;  // its spelling in the unpacked folder, by the package name rule
    std::optional<std::string> content;  // none: absent from the package, so removed here
  };
  std::vector<restored> plan;
  const uint64_t bound = package_bound();
  uint64_t total = 0;
  const std::string folder_path = sys::utf16_to_utf8(folder);
  for (const auto& p : paths) {
    restored r{disk_path(p), {}, std::string()};
    uint32_t rc = find_package_file(folder_path, p, r.in_package);
    if (rc == 0) rc = sys::read_whole_file_in(unpacked.get(), r.in_package, *r.content, kMaxSettingsFileSize);
    if (rc == sys::win::kFileNotFound || rc == sys::win::kPathNotFound) {
      r.content.reset();
    } else if (rc != 0) {
      return rc;
    } else if (const uint32_t bad = check_restored_content(r.path, *r.content)) {
      return bad;
    } else if ((total += r.content->size()) > bound) {
      return sys::win::kFileTooLarge;
    }
    plan.push_back(std::move(r));
  }

  password_store_release passwords(selected(mask, kPasswordsItem));
  bool proxy_restored = false;
  for (const auto& r : plan) {
    const std::u16string destination = in_folder(data_folder_, r.path);
    if (r.content) {
      const std::string parent = sys::parent_folder(sys::utf16_to_utf8(destination));
      if (const uint32_t rc = sys::create_folders(parent, 0755)) return rc;
      if (const uint32_t rc = replace_settings_file(destination, *r.content)) return rc;
      if (sys::equals_ascii_nocase(r.path, kProxyCopy)) proxy_restored = true;
    } else if (const uint32_t rc = delete_if_present(destination)) {
      return rc;
    }
  }
  for (const auto& r : plan) {
    if (r.content) (void)delete_if_present(in_folder(folder, sys::utf8_to_utf16(r.in_package)));
  }

  if (selected(mask, kProxyItem)) {
    // The installed proxy settings are replaced only by the ones this package carried, and by an
    // atomic replace: deleting them first would leave the installation without a proxy whenever
    // the package holds none (or a copy fails), and a stale copy in the data folder is no package's.
    const std::u16string copy = in_folder(data_folder_, kProxyCopy);
    if (proxy_restored) (void)copy_file_over(copy, in_folder(program_folder_, kInstalledProxy));
    (void)delete_if_present(copy);
  }
  passwords.reopen();
  return sys::win::kSuccess;
}

}  // namespace qmo::settings

using namespace qmo;

PB_API int32_t basImexExportSettings(const char16_t* package_path, uint32_t mask, uint32_t version) noexcept {
  return boundary::guard("basImexExportSettings", [&]() -> uint32_t {
    if (!package_path || !*package_path) return sys::win::kInvalidParameter;
    return settings::ImexConfiguration().export_settings(package_path, mask, version);
  });
}

PB_API int32_t basImexUnpackPackage(const char16_t* package_path, const char16_t* target_folder, uint32_t* mask,
                                    int32_t* product) noexcept {
  return boundary::guard("basImexUnpackPackage", [&]() -> uint32_t {
    if (!package_path || !*package_path || !target_folder || !*target_folder || !mask || !product)
      return sys::win::kInvalidParameter;
    return settings::ImexConfiguration().unpack_package(package_path, target_folder, *mask, *product);
  });
}

PB_API int32_t basImexImportSettings(const char16_t* folder, uint32_t mask) noexcept {
  return boundary::guard("basImexImportSettings", [&]() -> uint32_t {
    if (!folder || !*folder) return sys::win::kInvalidParameter;
    return settings::ImexConfiguration().import_settings(folder, mask);
  });
}
