// Factory reset: the main settings file goes back to the installer's copy and the components' files
// go, while the values that describe the installation itself survive the exchange. A reset of the
// settings whose installer copy is missing or damaged returns that copy's error before anything
// changes; every later step only logs its failure.
#include <string>
#include <string_view>
#include <utility>

#include "base/boundary.h"
#include "base/log.h"
#include "base/product.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "pelbase/reset.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "settings/settings_files.h"
#include "sys/machine/device_control.h"
#include "sys/files/file_io.h"
#include "sys/files/ini_file.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::settings {
namespace {

constexpr int kSeverity = 2;

// In the order in which they are deleted.
constexpr std::u16string_view kComponentFiles[] = {
    u"EmailShield.ini",       u"IMShield.ini",         u"P2PShield.ini",
    u"NetworkShield.ini",     u"ScriptShield.ini",     u"FileSystemShield.ini",
    u"WebShield.ini",         u"AntiRansomwareShield.ini", u"AntiSpamShield.ini",
    u"BehaviorShield.ini",    u"ExchangeShield.ini",   u"SharepointShield.ini",
    u"IDP.ini",               u"datascan/datascan.ini",
};

// Values of avcfg://settings that describe the installation, not the user's choices.
// How a kept value is carried over: whole, in the width it is stored with. A time is 64-bit (a
// 32-bit copy would turn dates after 2038 negative).
enum class kept_as : uint8_t { number, time, text };
struct preserved_setting {
  std::u16string_view section;
  std::u16string_view key;
  kept_as kind;
  int32_t default_number;
};
constexpr preserved_setting kPreserved[] = {
    {u"PassiveMode", u"Active", kept_as::number, 0},
    {u"PassiveMode", u"Locked", kept_as::number, 0},
    {u"PassiveMode", u"Enforced", kept_as::number, 0},
    {u"PassiveMode", u"DisabledProviders", kept_as::text, 0},
    {u"Languages", u"Engine", kept_as::number, 1033},
    {u"Common", u"PropertyCommunity", kept_as::number, 1},
    {u"Common", u"InstallTime", kept_as::time, 0},
    {u"Common", u"ShowChrome", kept_as::number, 0},
    {u"Common", u"ChromeInstallStarted", kept_as::number, 0},
};
constexpr size_t kPreservedCount = sizeof kPreserved / sizeof kPreserved[0];

struct preserved_value {
  int32_t number = 0;
  uint64_t time = 0;
  std::u16string text;
};

constexpr std::pair<std::u16string_view, std::u16string_view> kFirewallDefaults[] = {
    {u"fw/config.ori", u"fw/config.xml"},       {u"fw/macaddr.ori", u"fw/macaddr.db"},
    {u"fw/networks.ori", u"fw/networks.xml"},   {u"fw/ports.ori", u"fw/ports.xml"},
    {u"fw/rules.ori", u"fw/rules.xml"},         {u"fw/templates.ori", u"fw/templates.xml"},
};

constexpr uint32_t kSandboxConfigChanged[] = {0x82AC810Cu, 0x82AC8110u};

void log_line(const std::string& text) { log::write(kSeverity, log::kCategoryBase, text); }

void delete_logged(const std::u16string& path, std::u16string_view shown_name) {
  if (const uint32_t rc = dep_fsDeleteFile(path.c_str()); rc != sys::win::kSuccess)
    log_line("Deleting ini (" + to_narrow(shown_name) + ") false (" + std::to_string(rc) + ")");
}

void copy_logged(const std::u16string& source, const std::u16string& destination) {
  if (const uint32_t rc = copy_file_over(source, destination); rc != sys::win::kSuccess)
    log_line("Copy ini (" + to_narrow(source) + "," + to_narrow(destination) + ") false (" + std::to_string(rc) + ")");
}

NorvePropertyPath path_of(const preserved_setting& s) {
  return NorvePropertyPath(predefined_store::settings, std::u16string(s.section), std::u16string(s.key));
}

// A value that cannot be read (no settings module, a damaged file) takes its default.
preserved_value read_preserved(const preserved_setting& s) {
  preserved_value v;
  v.number = s.default_number;
  try {
    switch (s.kind) {
      case kept_as::text:
        if (read_text(path_of(s), v.text) != 0) v.text.clear();
        break;
      case kept_as::time:
        (void)read_u64(path_of(s), v.time, static_cast<uint64_t>(s.default_number));
        break;
      case kept_as::number:
        v.number = read_int(path_of(s), s.default_number);
        break;
    }
  } catch (const std::exception& e) {
    log::write_exception(kSeverity, log::kCategoryBase, e, "Reading a setting kept over the reset failed");
  }
  return v;
}

void write_preserved(const preserved_setting& s, const preserved_value& v) {
  uint32_t rc = sys::win::kGenFailure;
  try {
    switch (s.kind) {
      case kept_as::text: rc = write_text(path_of(s), v.text); break;
      case kept_as::time: rc = write_u64(path_of(s), v.time); break;
      case kept_as::number: rc = write_int(path_of(s), v.number); break;
    }
  } catch (const std::exception& e) {
    log::write_exception(kSeverity, log::kCategoryBase, e, "Writing a setting kept over the reset failed");
    return;
  }
  if (rc != 0)
    log_line("Restoring setting (" + to_narrow(s.section) + "/" + to_narrow(s.key) + ") false (" +
             std::to_string(rc) + ")");
}

void tell_sandbox_driver() {
  const char* device = product::own_identity().brand == 1 ? "qmoVez" : "qelVez";
  for (const uint32_t code : kSandboxConfigChanged) {
    const uint32_t rc = sys::send_device_control(device, code);
    if (rc == sys::win::kFileNotFound || rc == sys::win::kPathNotFound) return;  // no driver here
    if (rc != sys::win::kSuccess)
      log_line(std::string("Sandbox driver (") + device + ") request " + std::to_string(code) + " false (" +
               std::to_string(rc) + ")");
  }
}

// The installer's copy of the main settings file, read and checked before anything changes: a
// missing copy, or one the settings readers would refuse, would leave no settings at all.
uint32_t read_installer_copy(const std::u16string& source, const std::u16string& destination, std::string& bytes) {
  uint32_t rc = sys::read_whole_file(sys::utf16_to_utf8(source), bytes, kMaxSettingsFileSize);
  sys::ini::document doc;
  if (rc == 0 && sys::ini::document::parse(bytes, doc) != 0) rc = sys::win::kFileCorrupt;
  if (rc != 0)
    log_line("Copy ini (" + to_narrow(source) + "," + to_narrow(destination) + ") false (" + std::to_string(rc) + ")");
  return rc;
}

int32_t reset_to_factory_settings(uint32_t reset_settings, uint32_t delete_component_files) {
  if (!reset_settings && !delete_component_files) return 0;
  const std::u16string data = product::data_folder();
  const std::u16string program = product::program_folder();
  const std::u16string main_file = in_folder(data, product::settings_file_name());
  std::string factory_settings;
  if (reset_settings) {
    if (const uint32_t rc = read_installer_copy(in_folder(program, u"setup/settings.ori"), main_file, factory_settings))
      return static_cast<int32_t>(rc);
  }

  if (delete_component_files) {
    for (const std::u16string_view name : kComponentFiles) delete_logged(in_folder(data, name), name);
  }
  if (!reset_settings) return 0;

  preserved_value kept[kPreservedCount];
  for (size_t i = 0; i < kPreservedCount; ++i) kept[i] = read_preserved(kPreserved[i]);

  if (const uint32_t rc = replace_settings_file(main_file, factory_settings); rc != sys::win::kSuccess)
    log_line("Copy ini (" + to_narrow(in_folder(program, u"setup/settings.ori")) + "," + to_narrow(main_file) +
             ") false (" + std::to_string(rc) + ")");

  for (size_t i = 0; i < kPreservedCount; ++i) write_preserved(kPreserved[i], kept[i]);

  delete_logged(in_folder(data, u"vez_gconfig.xml"), u"vez_gconfig.xml");
  delete_logged(in_folder(data, u"vez_lconfig.xml"), u"vez_lconfig.xml");
  delete_logged(in_folder(program, u"setup/Proxy.ini"), u"Proxy.ini");

  tell_sandbox_driver();

  for (const auto& [from, to] : kFirewallDefaults) copy_logged(in_folder(data, from), in_folder(data, to));
  delete_logged(in_folder(data, u"fw/NetProfiles.xml"), u"fw\\NetProfiles.xml");
  return 0;
}

}  // namespace
}  // namespace qmo::settings

using namespace qmo;

PB_API int32_t basResetToFactorySettings(uint32_t reset_settings, uint32_t delete_component_files) noexcept {
  return boundary::guard("basResetToFactorySettings",
                         [&] { return settings::reset_to_factory_settings(reset_settings, delete_component_files); });
}
