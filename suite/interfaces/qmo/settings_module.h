// The settings module ("qmoProperty.so"): values of the settings store by rendered property path,
// "<store>://<root>/<section>/<key>".
//
// Stores: "avcfg" (root "settings": the product's settings file of the data folder), "avdef" (roots
// "servers" and "config": "servers.ini" and "config.ini" of the data folder), "registry" (roots
// "LocalMachine" and "CurrentUser": the config store below the product's registry key, section =
// subkey, key = value name), "mem" (in this process only), "rescfg" (read-only: "<root>.ini" of the
// program folder).
//
// Statuses: 0 success, 2 value missing, 5 store read-only, 13 value not of the asked type or file
// malformed, 87 path not understood (or no key where one is needed), 122 buffer too small (the text
// is truncated and terminated), others from the file system or the config store. Writes are atomic
// and safe between processes; the next read of any process sees them.
#pragma once
#include <string>
#include <string_view>

#include "qmo/module.h"

namespace qmo::settings {

class QMO_MODULE_EXPORT ISettingsModule : public IVersionCheck<mi::IModule> {
 public:
  static constexpr uint32_t kInterfaceVersion = 2;

  virtual int32_t ReadInt(std::u16string_view path, int32_t default_value) noexcept = 0;
  virtual uint32_t ReadText(std::u16string_view path, char16_t* buffer, uint32_t size) noexcept = 0;
  virtual uint32_t ReadText(std::u16string_view path, std::u16string& value, std::u16string_view default_value) = 0;
  virtual uint32_t ReadU32(std::u16string_view path, uint32_t& value, uint32_t default_value) noexcept = 0;
  virtual uint32_t ReadU64(std::u16string_view path, uint64_t& value, uint64_t default_value) noexcept = 0;

  virtual uint32_t WriteInt(std::u16string_view path, int32_t value) noexcept = 0;
  virtual uint32_t WriteU32(std::u16string_view path, uint32_t value) noexcept = 0;
  virtual uint32_t WriteU64(std::u16string_view path, uint64_t value) noexcept = 0;
  virtual uint32_t WriteText(std::u16string_view path, std::u16string_view value) noexcept = 0;
  // Removes a value, or a whole section when the path has no key. 0 also when missing.
  virtual uint32_t Remove(std::u16string_view path) noexcept = 0;

  // Makes the next read of every file store read its file again. Writes through this module are seen
  // at once anyway; files that other programs rewrote are otherwise noticed only when their time
  // stamp moved and a little later (the stamp is taken at most every 20 ms).
  virtual void ForgetCachedFiles() noexcept = 0;
};

namespace detail {
QMO_MODULE_EXPORT std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject();
QMO_MODULE_EXPORT std::shared_ptr<ISettingsModule> AcquireSettingsModule();
}  // namespace detail

}  // namespace qmo::settings
