#include "lang/language.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/init_links.h"
#include "base/log.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "lang/language_state.h"
#include "lang/locale_table.h"
#include "lang/string_table.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/modules/dynamic_library.h"
#include "sys/text/locale.h"
#include "sys/modules/module_file.h"
#include "sys/text/utf.h"

namespace qmo::lang {

namespace {
constexpr uint32_t kModuleTag = 0x4C4D4F44;  // "LMOD"
constexpr uint32_t kInvalidHandle = 6;

struct language_module {
  uint32_t tag = kModuleTag;
  sys::mapped_file file;
  string_table table;
  void* code = nullptr;
};

// Handles reach us from callers as plain pointers; only those we handed out and did not release are
// accepted, so a stale or foreign pointer is an error code instead of a wild read.
struct module_registry {
  std::mutex lock;
  std::unordered_set<const void*> live;
};
module_registry& registry() {
  static auto* r = new module_registry;  // never destroyed: modules may be released during exit
  return *r;
}

struct language_state {
  // Writers (reinit, cache stores) take it exclusively; lookups in the base module share it, so a
  // switch never frees a table under a reader.
  std::shared_mutex lock;
  std::atomic<uint16_t> language{kDefaultLanguage};
  char16_t name[kLanguageNameChars] = u"English";
  std::u16string folder;
  language_module* base = nullptr;
  std::array<std::array<char16_t, unit_label_capacity>, unit_label_count> unit_labels{};
};
language_state& state() {
  static auto* s = new language_state;  // lives until process exit; the module is released by free
  return *s;
}

thread_local uint32_t t_last_error = 0;

language_module* checked(module_handle h) {
  if (!h) return nullptr;
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.live.count(h) ? static_cast<language_module*>(h) : nullptr;
}

void set_language_name(char16_t (&name)[kLanguageNameChars], uint16_t language) {
  const language_info* info = find_language(locale_language(language));
  const std::u16string_view text = info ? info->name : u"";
  const size_t n = std::min(text.size(), kLanguageNameChars - 1);
  std::memcpy(name, text.data(), n * sizeof(char16_t));
  name[n] = 0;
}

std::string narrow(std::u16string_view s) { return sys::utf16_to_utf8(s); }
}  // namespace

std::u16string join_path(std::u16string_view folder, std::u16string_view name) {
  if (folder.empty()) return std::u16string(name);
  if (name.empty()) return std::u16string(folder);
  const bool folder_sep = folder.back() == u'\\' || folder.back() == u'/';
  const bool name_sep = name.front() == u'\\' || name.front() == u'/';
  std::u16string out(folder);
  if (folder_sep && name_sep)
    out.append(name.substr(1));
  else if (!folder_sep && !name_sep)
    out.append(u"/").append(name);
  else
    out.append(name);
  return out;
}

std::u16string create_language_path(uint16_t language) {
  const char16_t* program = fsGetNorveProgramPath();
  return join_path(program ? program : u"", to_wide(std::to_string(language)));
}

module_handle load_module_from(const std::u16string& folder, const std::u16string& name, bool as_code,
                               uint32_t* error) {
  const std::string path = narrow(join_path(folder, name));
  auto module = std::make_unique<language_module>();
  uint32_t rc = 0;
  if (as_code) {
    module->code = sys::dl::open(path, rc);
    // The table of a code module is read from its file as well; a module without one is fine.
    if (rc == 0 && module->file.open(path) == 0) {
      (void)sys::for_each_file_note(module->file.bytes(), [&](const sys::file_note& n) {
        if (n.owner != string_table::kNoteOwner || n.type != string_table::kNoteType) return true;
        (void)module->table.parse(n.desc);
        return false;
      });
    }
  } else {
    rc = module->file.open(path);
    // The system loader reports a module it cannot find as 126, whichever way it is loaded.
    if (rc == 2 || rc == 3) rc = 126;
    if (rc == 0) {
      uint32_t table_rc = 0;
      const uint32_t notes_rc = sys::for_each_file_note(module->file.bytes(), [&](const sys::file_note& n) {
        if (n.owner != string_table::kNoteOwner || n.type != string_table::kNoteType) return true;
        table_rc = module->table.parse(n.desc);
        return false;
      });
      // A module without notes is a valid module without strings; one that is no module at all, or
      // whose table is damaged, is refused.
      if (notes_rc != 0 && notes_rc != 1812) rc = notes_rc;
      else if (table_rc != 0) rc = table_rc;
    }
  }
  if (rc != 0) {
    if (module->code) sys::dl::close(module->code);
    t_last_error = rc;
    if (error) *error = rc;
    return nullptr;
  }
  language_module* raw = module.release();
  {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.live.insert(raw);
  }
  if (raw->code) {
    if (auto init = reinterpret_cast<void (*)()>(sys::dl::symbol(raw->code, "InitExtensionLib"))) init();
  }
  return raw;
}

module_handle load_module(const std::u16string& name, bool as_code, uint32_t* error) {
  std::u16string folder;
  {
    std::shared_lock<std::shared_mutex> guard(state().lock);
    folder = state().folder;
  }
  return load_module_from(folder, name, as_code, error);
}

uint32_t free_module(module_handle handle) {
  language_module* m = checked(handle);
  if (!m) return kInvalidHandle;
  {
    // The base module belongs to the language state, and readers use it without holding a handle of
    // their own: released here, the next lookup would read freed memory.
    std::shared_lock<std::shared_mutex> guard(state().lock);
    if (m == state().base) return kInvalidHandle;
  }
  if (m->code) {
    if (auto fini = reinterpret_cast<void (*)()>(sys::dl::symbol(m->code, "FreeExtensionLib"))) fini();
  }
  {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.live.erase(m);
  }
  uint32_t rc = 0;
  if (m->code && !sys::dl::close(m->code)) rc = 1359;
  delete m;
  return rc;
}

void* module_entry(module_handle handle, const char* name) {
  language_module* m = checked(handle);
  if (!m) {
    t_last_error = kInvalidHandle;
    return nullptr;
  }
  if (!m->code) {
    t_last_error = 127;  // a data module has no entries
    return nullptr;
  }
  void* p = sys::dl::symbol(m->code, name);
  if (!p) t_last_error = 127;
  return p;
}

uint32_t last_module_error() noexcept { return t_last_error; }

uint16_t current_language() { return state().language.load(std::memory_order_acquire); }

const char16_t* language_name() { return state().name; }

const char16_t* language_folder() { return state().folder.c_str(); }

module_handle base_module() {
  std::shared_lock<std::shared_mutex> guard(state().lock);
  return state().base;
}

bool load_string(uint32_t id, std::u16string& text) { return load_string(nullptr, id, text); }

std::u16string load_string(uint32_t id) {
  std::u16string text;
  return load_string(id, text) ? text : std::u16string();
}

bool load_string(module_handle module, uint32_t id, std::u16string& text) {
  if (module) {
    language_module* m = checked(module);
    return m && m->table.find(id, text);
  }
  std::shared_lock<std::shared_mutex> guard(state().lock);
  return state().base && state().base->table.find(id, text);
}

size_t copy_string(module_handle module, uint32_t id, char16_t* buffer, size_t capacity) {
  if (module) {
    language_module* m = checked(module);
    if (!m) {
      if (buffer && capacity) buffer[0] = 0;
      return 0;
    }
    return m->table.copy(id, buffer, capacity);
  }
  std::shared_lock<std::shared_mutex> guard(state().lock);
  if (!state().base) {
    if (buffer && capacity) buffer[0] = 0;
    return 0;
  }
  return state().base->table.copy(id, buffer, capacity);
}

bool cached_unit_label(std::size_t index, std::u16string& label) {
  if (index >= unit_label_count) return false;
  std::shared_lock<std::shared_mutex> guard(state().lock);
  const auto& slot = state().unit_labels[index];
  if (slot[0] == 0) return false;
  label.assign(slot.data());
  return true;
}

void store_unit_label(std::size_t index, const std::u16string& label) {
  if (index >= unit_label_count) return;
  std::unique_lock<std::shared_mutex> guard(state().lock);
  auto& slot = state().unit_labels[index];
  const size_t n = std::min(label.size(), unit_label_capacity - 1);
  std::memcpy(slot.data(), label.data(), n * sizeof(char16_t));
  slot[n] = 0;
}

const char* apply_locale(uint16_t language, uint32_t flags, bool* thread_changed) {
  if (thread_changed) *thread_changed = false;
  if (flags & kNoLocale) return nullptr;
  const language_info* info = find_language(locale_language(language));
  const char* posix = info ? info->posix : nullptr;
  // A locale that is not installed is a failed change: the thread and the process keep theirs.
  const bool changed = posix && sys::set_thread_locale(posix);
  if (thread_changed) *thread_changed = changed;
  if (flags & kThreadLocaleOnly) return nullptr;
  const char* result = sys::set_process_locale(posix);
  if (posix && !result)
    log::write(5, log::kCategoryInit, "basReinitLanguage: locale '" + std::string(posix) + "' is not installed");
  return result;
}

int32_t read_language_setting() {
  try {
    const settings::NorvePropertyPath path(settings_access::settings, u"Languages", u"Engine");
    return settings::read_int(path, kDefaultLanguage);
  } catch (const std::exception& e) {
    // Without the settings module the setting reads as its default, as an unreadable value does.
    log::write_exception(5, log::kCategoryInit, e, "basReinitLanguage: the language setting cannot be read");
    return kDefaultLanguage;
  }
}

uint32_t reinit_language(uint32_t flags) {
  auto& s = state();
  const uint16_t language = static_cast<uint16_t>(read_language_setting() & 0xFFFF);
  const std::u16string folder = create_language_path(language);

  const std::string saved_process_locale = sys::process_locale();
  bool thread_changed = false;
  apply_locale(language, flags, &thread_changed);

  uint32_t rc = 0;
  auto* module = static_cast<language_module*>(load_module_from(folder, u"Base.so", false, &rc));
  if (!module) {
    char text[64];
    std::snprintf(text, sizeof text, "basReinitLanguage: failed to load language %u from '", language);
    log::write(7, log::kCategoryInit, std::string(text) + narrow(folder) + "'!");
    // Undo the locale change exactly: the thread's previous locale object and the process's
    // previous locale text, whatever set them.
    if (thread_changed) sys::restore_previous_thread_locale();
    if (!(flags & (kNoLocale | kThreadLocaleOnly))) sys::set_process_locale(saved_process_locale.c_str());
    return rc;
  }

  language_module* previous;
  {
    std::unique_lock<std::shared_mutex> guard(s.lock);
    previous = s.base;
    s.base = module;
    s.folder = folder;
    set_language_name(s.name, language);
    for (auto& label : s.unit_labels) label[0] = 0;
    s.language.store(language, std::memory_order_release);
  }
  if (previous) (void)free_module(previous);
  char text[64];
  std::snprintf(text, sizeof text, "basReinitLanguage: language %u from '", language);
  log::write(2, log::kCategoryInit, std::string(text) + narrow(folder) + "' was successfully loaded.");
  return 0;
}

uint32_t release_language() {
  language_module* previous;
  {
    std::unique_lock<std::shared_mutex> guard(state().lock);
    previous = state().base;
    state().base = nullptr;
  }
  return previous ? free_module(previous) : 0;
}

namespace {
// Initialisation reaches the loader through its hooks; they are set when this part of the library
// is present in the process.
[[maybe_unused]] const bool g_links_installed = [] {
  auto& ops = base::links::language();
  ops.reinit = [](uint32_t flags) { return static_cast<int32_t>(reinit_language(flags)); };
  ops.release = [] { return static_cast<int32_t>(release_language()); };
  return true;
}();
}  // namespace

}  // namespace qmo::lang
