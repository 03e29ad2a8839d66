// Property paths and the settings readers of the library.
//
// A property path names one value of the suite's settings store: store name, root, section and key,
// rendered as "<store>://<root>/<section>/<key>" (for example avcfg://settings/Common/WriteFullDumps).
// Every read and write obtains the settings module (qmoProperty.so) through its module holder for the
// duration of the call and passes it the rendered path.
//
// Failures (readers and writers alike):
// - an invalid path throws qmo::exceptions::property_error(4317, "Path is not valid");
// - an unknown store kind throws property_error(13, "Store type is unknown"); an unknown predefined
//   store throws qmo::exceptions::error(50, "Unknown predefined store");
// - when the settings module cannot be obtained, the module holder's exceptions pass through:
//   qmo::exceptions::delay_load_failed (code = system error) or qmo::mi::load_dll_imports_failed,
//   qmo::WrongIfcVersion for a module of another interface version;
// - otherwise the status of the store is returned (0 success, 2 value missing, ...), and
//   read_int answers the default for a missing or unreadable value.
// No lock of this library is held during a read; the settings module serialises its own store.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::settings_access {

enum predefined_store : int32_t {
  settings = 0,       // avcfg://settings
  servers = 1,        // avdef://servers
  config = 2,         // avdef://config
  local_machine = 3,  // registry://LocalMachine
  current_user = 4,   // registry://CurrentUser
  resource = 5,       // rescfg, without a root: cannot build a path
};

enum store_kind : int32_t {
  kind_none = 0,
  kind_avcfg = 1,
  kind_avdef = 2,
  kind_registry = 3,
  kind_mem = 5,
  kind_rescfg = 6,
};

// The store name of a kind ("avcfg", "avdef", "registry", "mem", "rescfg"); throws
// property_error(13, "Store type is unknown") for any other kind.
std::u16string_view store_name(int32_t kind);
// The kind of a store name (exact, lower case); kind_none when unknown.
int32_t store_kind_from_name(std::u16string_view name) noexcept;
// The kind of a predefined store; throws error(50, "Unknown predefined store") for other numbers.
int32_t predefined_kind(int32_t store);

class PropertyPath {
 public:
  // An empty, invalid path (kind 0).
  PropertyPath() = default;
  // A path from parts; `kind` is one of store_kind. Does not throw for an unknown kind: rendering does.
  PropertyPath(int32_t kind, std::u16string root, std::u16string section, std::u16string key);
  // A path of a predefined store (0..4); throws error(50, "Unknown predefined store") for 5 and any
  // other number.
  PropertyPath(predefined_store store, std::u16string section, std::u16string key);

  int32_t kind() const noexcept { return kind_; }
  const std::u16string& root() const noexcept { return root_; }
  const std::u16string& section() const noexcept { return section_; }
  const std::u16string& key() const noexcept { return key_; }
  bool built_from_parts() const noexcept { return valid_; }

  // Kind not 0 and no gap: a section needs a root, a key needs a section.
  bool is_valid() const noexcept;
  // The text form (cached after the first call). Throws property_error(13) for an unknown kind.
  const std::u16string& render() const;
  // Throws property_error(4317, "Path is not valid") unless is_valid().
  void validate() const;

 protected:
  std::u16string store_name_;
  std::u16string root_;
  std::u16string section_;
  std::u16string key_;
  bool valid_ = false;
  int32_t kind_ = kind_none;
  bool legacy_root_used_ = false;
  mutable std::u16string rendered_;
};

}  // namespace qmo::settings_access

namespace qmo::settings {

using settings_access::predefined_store;

class PropertyPath : public settings_access::PropertyPath {
 public:
  using settings_access::PropertyPath::PropertyPath;
};

// A property path with the legacy root rewrite: kind avcfg with root "norve5" becomes root
// "settings"; rendering such a path logs, once per render of the path object, the "whitelabel"
// warning (severity 5) "Attempted to use company-specific property path. Please update it to <path>".
class NorvePropertyPath : public PropertyPath {
 public:
  NorvePropertyPath() = default;
  NorvePropertyPath(int32_t kind, std::u16string root, std::u16string section, std::u16string key);
  NorvePropertyPath(predefined_store store, std::u16string section, std::u16string key);

  bool legacy_root_used() const noexcept { return legacy_root_used_; }
  // As the base, plus the warning above when the legacy root was rewritten.
  const std::u16string& render() const;
};

// The legacy root of the product settings.
inline constexpr std::u16string_view kLegacyRoot = u"norve5";

// --- Reads and writes by path (validate, render once, one call of the settings module) ---

// The value, or the default when missing or unreadable.
int32_t read_int(const NorvePropertyPath& path, int32_t default_value);
// The text; `value` gets the default when the status is not 0.
[[nodiscard]] uint32_t read_text(const NorvePropertyPath& path, std::u16string& value,
                                 std::u16string_view default_value = {});
// 87 for a null buffer or a capacity of 0 (nothing read). Otherwise the buffer is first made empty
// (buffer[0] and buffer[capacity - 1] set to 0), then filled with a zero-terminated text; 122 when
// the value does not fit (the buffer holds the truncated, terminated text).
[[nodiscard]] uint32_t read_text(const NorvePropertyPath& path, char16_t* buffer, uint32_t capacity);
[[nodiscard]] uint32_t read_u32(const NorvePropertyPath& path, uint32_t& value, uint32_t default_value);
[[nodiscard]] uint32_t read_u64(const NorvePropertyPath& path, uint64_t& value, uint64_t default_value);

[[nodiscard]] uint32_t write_int(const NorvePropertyPath& path, int32_t value);
[[nodiscard]] uint32_t write_u32(const NorvePropertyPath& path, uint32_t value);
[[nodiscard]] uint32_t write_u64(const NorvePropertyPath& path, uint64_t value);
[[nodiscard]] uint32_t write_text(const NorvePropertyPath& path, std::u16string_view value);
// Removes the value (0 also when it was missing). A path without a key removes the section.
[[nodiscard]] uint32_t remove_value(const NorvePropertyPath& path);

// --- The readers of section "Common" ---

// Text of Common/<key> of `store` into a caller buffer (see read_text above for 87 and 122).
[[nodiscard]] uint32_t read_common_text(predefined_store store, std::u16string_view key, char16_t* buffer,
                                        uint32_t capacity);
// Text of avdef://config/Common/<key>.
[[nodiscard]] uint32_t read_common_config_text(std::u16string_view key, std::u16string& value);
// Unsigned 64-bit of avcfg://settings/Common/<key>.
[[nodiscard]] uint32_t read_common_u64(std::u16string_view key, uint64_t& value, uint64_t default_value);
// Unsigned 32-bit of Common/<key> of `store`.
[[nodiscard]] uint32_t read_common_u32(predefined_store store, std::u16string_view key, uint32_t& value,
                                       uint32_t default_value);
// Integer of avcfg://settings/Common/<key>, the default when missing.
int32_t read_common_int(std::u16string_view key, int32_t default_value);

namespace detail {
// Sets the settings hook of initialisation (qmo::base::links::settings().read_int). Called by the
// first initialisation before the settings are read.
void install_init_link() noexcept;
}  // namespace detail

}  // namespace qmo::settings
