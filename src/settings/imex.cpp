#include "settings/imex.h"

#include <charconv>
#include <ctime>

#include "base/boundary.h"
#include "base/product.h"
#include "base/text.h"
#include "pelbase/imex.h"
#include "pelbase/system.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "qmoEngLdr/qmoEngLdr.h"
#include "settings/password_store.h"
#include "settings/settings_files.h"
#include "sys/case_fold.h"
#include "sys/file_io.h"
#include "sys/ini_file.h"
#include "sys/utf.h"
#include "sys/win_codes.h"

namespace qmo::settings {

namespace {

constexpr char16_t kManifestName[] = u"settings.manifest";
constexpr char16_t kSettingsSection[] = u"Settings";
constexpr char16_t kInformationSection[] = u"Information";
constexpr char16_t kProxyCopy[] = u"tmp_proxy.ini";
constexpr char16_t kInstalledProxy[] = u"setup/Proxy.ini";
constexpr size_t kMaxListChars = 1024;
constexpr uint32_t kCorrupt = 1392;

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

bool is_file(const std::u16string& path) {
  uint32_t attributes = QFS_INVALID_FILE_ATTRIBUTES;
  return dep_fsGetFileAttributesX(path.c_str(), &attributes) == 0 && attributes != QFS_INVALID_FILE_ATTRIBUTES &&
         (attributes & QFS_FILE_ATTRIBUTE_DIRECTORY) == 0;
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
  if (const int32_t rc = avfilesUnpackArchiveS(engine.work(), package.c_str(), target.c_str()))
    return static_cast<uint32_t>(rc);

  // A package without a manifest reads as one that lists nothing, as a missing profile file does.
  const std::string manifest = sys::utf16_to_utf8(in_folder(target, kManifestName));
  for (uint32_t i = 0; i < kItemCount; ++i) {
    if (i == kReservedItem) continue;
    if (!sys::ini::read_string(manifest, kSettingsSection, item_key(i), u"").empty()) mask |= 1u << i;
  }
  product = sys::ini::read_int(manifest, kInformationSection, u"Product", -1);
  return sys::win::kSuccess;
}

uint32_t ImexConfiguration::import_settings(const std::u16string& folder, uint32_t mask) {
  const std::string manifest = sys::utf16_to_utf8(in_folder(folder, kManifestName));
  std::vector<std::u16string> paths;
  for (uint32_t i = 0; i < kItemCount; ++i) {
    if (!selected(mask, i)) continue;
    std::u16string list = sys::ini::read_string(manifest, kSettingsSection, item_key(i), u"");
    if (list.size() > kMaxListChars) list.resize(kMaxListChars);
    if (!add_item_paths(list, paths)) return kCorrupt;
  }

  password_store_release passwords(selected(mask, kPasswordsItem));
  bool proxy_restored = false;
  for (const auto& p : paths) {
    const std::u16string path = disk_path(p);
    const std::u16string source = in_folder(folder, path);
    const std::u16string destination = in_folder(data_folder_, path);
    if (is_file(source)) {
      const std::string parent = sys::parent_folder(sys::utf16_to_utf8(destination));
      if (const uint32_t rc = sys::create_folders(parent, 0755)) return rc;
      if (const uint32_t rc = copy_file_over(source, destination)) return rc;
      if (const uint32_t rc = dep_fsDeleteFile(source.c_str())) return rc;
      if (sys::equals_ascii_nocase(path, kProxyCopy)) proxy_restored = true;
    } else if (const uint32_t rc = delete_if_present(destination)) {
      return rc;
    }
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
