/*
 * Names store kinds and predefined stores, builds and renders property paths, and passes each read
 * or write to the settings module. A path is validated and rendered first; rendering caches its
 * text in rendered_. The rendered text then goes to one module call. Reads borrow the module
 * through its holder's use callback, and the first read of each exported call makes the module
 * forget its cached files. Writes go through RequireAlreadyLoaded without that step.
 * NorvePropertyPath rewrites the legacy avcfg root at construction and warns when it first
 * renders. install_init_link gives initialisation its read_int hook.
 */
#include "base/settings_access.h"

#include <cstring>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/init_links.h"
#include "base/log.h"
#include "base/modules.h"

namespace qmo::settings_access {

// The enum skips 4, so kind 4 and kind_none (0) both throw property_error 13 here, like any other
// number outside the five kinds.
std::u16string_view store_name(int32_t kind) {
  switch (kind) {
    case kind_avcfg: return u"avcfg";
    case kind_avdef: return u"avdef";
    case kind_registry: return u"registry";
    case kind_mem: return u"mem";
    case kind_rescfg: return u"rescfg";
    default: throw exceptions::property_error(13, "Store type is unknown");
  }
}

// Only the five known kinds are passed to store_name, so it cannot throw here. The comparison is
// exact: u"avdef" gives kind_avdef (2), while u"AVDEF" gives kind_none.
int32_t store_kind_from_name(std::u16string_view name) noexcept {
  for (int32_t kind : {kind_avcfg, kind_avdef, kind_registry, kind_mem, kind_rescfg})
    if (store_name(kind) == name) return kind;
  return kind_none;
}

// servers and config share avdef, and local_machine and current_user share registry. resource maps
// to rescfg even though predefined_root has no root for it.
int32_t predefined_kind(int32_t store) {
  switch (store) {
    case settings: return kind_avcfg;
    case servers:
    case config: return kind_avdef;
    case local_machine:
    case current_user: return kind_registry;
    case resource: return kind_rescfg;
    default: throw exceptions::error(50, "Unknown predefined store");
  }
}

namespace {
// There is no case for resource, so a path built from a predefined store can never be of kind
// rescfg: its constructor throws error 50 here.
std::u16string predefined_root(int32_t store) {
  switch (store) {
    case settings: return u"settings";
    case servers: return u"servers";
    case config: return u"config";
    case local_machine: return u"LocalMachine";
    case current_user: return u"CurrentUser";
    default: throw exceptions::error(50, "Unknown predefined store");
  }
}
}  // namespace

// valid_ only records construction from parts. The kind is not checked, so an unknown kind fails
// later, in render or validate.
PropertyPath::PropertyPath(int32_t kind, std::u16string root, std::u16string section, std::u16string key)
    : root_(std::move(root)), section_(std::move(section)), key_(std::move(key)), valid_(true), kind_(kind) {}

// root_ is declared before kind_, so predefined_root runs first. For resource it throws error 50
// before predefined_kind is reached.
PropertyPath::PropertyPath(predefined_store store, std::u16string section, std::u16string key)
    : root_(predefined_root(store)), section_(std::move(section)), key_(std::move(key)), valid_(true),
      kind_(predefined_kind(store)) {}

bool PropertyPath::is_valid() const noexcept {
  if (kind_ == kind_none) return false;
  if (!section_.empty() && root_.empty()) return false;
  if (!key_.empty() && section_.empty()) return false;
  return true;
}

const std::u16string& PropertyPath::render() const {
  if (!rendered_.empty()) return rendered_;
  std::u16string out(store_name(kind_));
  out += u"://";
  if (!root_.empty()) out += root_ + u"/";
  if (!section_.empty()) out += section_ + u"/";
  if (!key_.empty()) out += key_;
  rendered_ = std::move(out);
  return rendered_;
}

void PropertyPath::validate() const {
  if (!is_valid()) throw exceptions::property_error(4317, "Path is not valid");
}

}  // namespace qmo::settings_access

namespace qmo::settings {

namespace {
// Only kind avcfg with a root of exactly "norve5" (case-sensitive) is rewritten. A registry path
// with that root keeps it.
void rewrite_legacy_root(int32_t kind, std::u16string& root, bool& legacy) {
  if (kind == settings_access::kind_avcfg && root == kLegacyRoot) {
    root = u"settings";
    legacy = true;
  }
}
}  // namespace

NorvePropertyPath::NorvePropertyPath(int32_t kind, std::u16string root, std::u16string section, std::u16string key)
    : PropertyPath(kind, std::move(root), std::move(section), std::move(key)) {
  // root_ belongs to the base, so the rewrite happens after the base constructor. Nothing has been
  // rendered yet, so the first render uses "settings".
  rewrite_legacy_root(kind_, root_, legacy_root_used_);
}

NorvePropertyPath::NorvePropertyPath(predefined_store store, std::u16string section, std::u16string key)
    : PropertyPath(store, std::move(section), std::move(key)) {}

// first is taken before the base render fills the cache, so only the render that builds the text
// logs the warning. Later calls return the cached text silently, and a render that throws logs
// nothing.
const std::u16string& NorvePropertyPath::render() const {
  bool first = rendered_.empty();
  const std::u16string& text = PropertyPath::render();
  if (first && legacy_root_used_)
    log::write(log::warning, "whitelabel",
               u"Attempted to use company-specific property path. Please update it to " + text);
  return text;
}

namespace {
// Validates and renders; the caller then asks the module obtained fresh for this call.
const std::u16string& checked(const NorvePropertyPath& path) {
  // Validating first makes a kind_none path throw 4317 rather than store_name's 13.
  path.validate();
  return path.render();
}

// The first read made for a new call of the exported interface has the module read its files
// again: a caller that rewrote a settings file itself just before the call (the language setting
// before basReinitLanguage, say) must not get what the module cached a moment earlier.
void forget_once_per_exported_call(ISettingsModule& module) {
  // Each thread keeps the last epoch it forgot for. Further reads on that thread during the same
  // exported call keep the module's cache, but another thread's first read forgets once more.
  thread_local uint64_t t_forgotten_at = 0;
  if (const uint64_t call = boundary::exported_call_epoch(); call != t_forgotten_at) {
    t_forgotten_at = call;
    module.ForgetCachedFiles();
  }
}

// Calls fn with the settings module for one read, without a strong reference of its own: reads come
// from many threads at once, and a reference count is one word that all of them would write.
template <class Fn>
decltype(auto) with_module_for_read(Fn&& fn) {
  return mi::modules::settings().use([&fn](ISettingsModule* module) -> decltype(auto) {
    // A null module is a thrown error, never a status, so readers never return 1114.
    if (module == nullptr) throw exceptions::error(1114, "Settings module is not loaded");
    forget_once_per_exported_call(*module);
    return fn(*module);
  });
}
}  // namespace

int32_t read_int(const NorvePropertyPath& path, int32_t default_value) {
  const std::u16string& p = checked(path);
  return with_module_for_read([&](ISettingsModule& m) { return m.ReadInt(p, default_value); });
}

uint32_t read_text(const NorvePropertyPath& path, std::u16string& value, std::u16string_view default_value) {
  const std::u16string& p = checked(path);
  return with_module_for_read([&](ISettingsModule& m) { return m.ReadText(p, value, default_value); });
}

uint32_t read_text(const NorvePropertyPath& path, char16_t* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 87;
  // The buffer is emptied before checked runs, so when validation or rendering throws, the caller
  // still holds an empty terminated text.
  buffer[0] = 0;
  buffer[capacity - 1] = 0;
  const std::u16string& p = checked(path);
  return with_module_for_read([&](ISettingsModule& m) { return m.ReadText(p, buffer, capacity); });
}

uint32_t read_u32(const NorvePropertyPath& path, uint32_t& value, uint32_t default_value) {
  const std::u16string& p = checked(path);
  return with_module_for_read([&](ISettingsModule& m) { return m.ReadU32(p, value, default_value); });
}

uint32_t read_u64(const NorvePropertyPath& path, uint64_t& value, uint64_t default_value) {
  const std::u16string& p = checked(path);
  return with_module_for_read([&](ISettingsModule& m) { return m.ReadU64(p, value, default_value); });
}

uint32_t write_int(const NorvePropertyPath& path, int32_t value) {
  const std::u16string& p = checked(path);
  // Writes skip forget_once_per_exported_call; only reads make the module drop its cached files.
  return RequireAlreadyLoaded()->WriteInt(p, value);
}
uint32_t write_u32(const NorvePropertyPath& path, uint32_t value) {
  const std::u16string& p = checked(path);
  return RequireAlreadyLoaded()->WriteU32(p, value);
}
uint32_t write_u64(const NorvePropertyPath& path, uint64_t value) {
  const std::u16string& p = checked(path);
  return RequireAlreadyLoaded()->WriteU64(p, value);
}
uint32_t write_text(const NorvePropertyPath& path, std::u16string_view value) {
  const std::u16string& p = checked(path);
  return RequireAlreadyLoaded()->WriteText(p, value);
}
uint32_t remove_value(const NorvePropertyPath& path) {
  const std::u16string& p = checked(path);
  return RequireAlreadyLoaded()->Remove(p);
}

uint32_t read_common_text(predefined_store store, std::u16string_view key, char16_t* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 87;
  // Building the path below throws error 50 for resource or an unknown store before read_text
  // clears buffer[0]. Only the last unit is set by then.
  buffer[capacity - 1] = 0;
  return read_text(NorvePropertyPath(store, u"Common", std::u16string(key)), buffer, capacity);
}

uint32_t read_common_config_text(std::u16string_view key, std::u16string& value) {
  // The default is empty, so value becomes empty text whenever the status is not 0.
  return read_text(NorvePropertyPath(settings_access::config, u"Common", std::u16string(key)), value);
}

uint32_t read_common_u64(std::u16string_view key, uint64_t& value, uint64_t default_value) {
  return read_u64(NorvePropertyPath(settings_access::settings, u"Common", std::u16string(key)), value, default_value);
}

uint32_t read_common_u32(predefined_store store, std::u16string_view key, uint32_t& value, uint32_t default_value) {
  return read_u32(NorvePropertyPath(store, u"Common", std::u16string(key)), value, default_value);
}

int32_t read_common_int(std::u16string_view key, int32_t default_value) {
  return read_int(NorvePropertyPath(settings_access::settings, u"Common", std::u16string(key)), default_value);
}

namespace detail {
namespace {
int32_t init_read_int(const char16_t* section, const char16_t* key, int32_t default_value) {
  return read_int(NorvePropertyPath(settings_access::settings, section, key), default_value);
}
}  // namespace

void install_init_link() noexcept { base::links::settings().read_int = &init_read_int; }
}  // namespace detail

}  // namespace qmo::settings
