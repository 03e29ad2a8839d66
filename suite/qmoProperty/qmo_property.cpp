// The settings module. INI stores keep the parsed file and look again only when the file's change
// counter moved (every write through the INI facility bumps it, in any process) or, for edits made
// by other programs, when the file's stamp changed; the stamp is taken at most every 20 ms, since a
// stat costs more than the whole cached read.
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "build_config.h"
#include "qmo/settings_module.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/text/case_fold.h"
#include "sys/files/change_counter.h"
#include "sys/sync/clock.h"
#include "sys/core/errors.h"
#include "sys/files/ini_file.h"
#include "sys/sync/read_mostly_lock.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace qmo::settings {
namespace {

constexpr uint64_t kStampInterval = 20'000'000;  // ns
// The interface's methods answer with codes; what they cannot answer otherwise (an allocation
// failure, a store that throws) becomes 8 and is reported under this category.
constexpr const char* kCategory = "settings";

// Moved by ForgetCachedFiles: every file store reads its file again at its next read.
std::atomic<uint64_t> g_forget_generation{0};

enum class store { avcfg, avdef, registry, mem, rescfg };

struct path_parts {
  store kind;
  std::u16string_view root, section, key;
};

// "<store>://<root>/<section>/<key>"; the key is the rest after the section (it may hold "/").
bool parse(std::u16string_view path, path_parts& out) {
  size_t sep = path.find(u"://");
  if (sep == std::u16string_view::npos) return false;
  std::u16string_view name = path.substr(0, sep);
  if (name == u"avcfg") out.kind = store::avcfg;
  else if (name == u"avdef") out.kind = store::avdef;
  else if (name == u"registry") out.kind = store::registry;
  else if (name == u"mem") out.kind = store::mem;
  else if (name == u"rescfg") out.kind = store::rescfg;
  else return false;
  std::u16string_view rest = path.substr(sep + 3);
  size_t a = rest.find(u'/');
  out.root = rest.substr(0, a);
  out.section = {};
  out.key = {};
  if (a != std::u16string_view::npos) {
    rest = rest.substr(a + 1);
    size_t b = rest.find(u'/');
    out.section = rest.substr(0, b);
    if (b != std::u16string_view::npos) out.key = rest.substr(b + 1);
  }
  if (out.root.empty() || (out.section.empty() && !out.key.empty())) return false;
  return true;
}

// --- INI stores ---

struct snapshot {
  uint32_t status = 2;  // 0 loaded, 2 missing, 13 malformed, other: read error
  // Names fold by the profile files' (latin1) rule, so a name means the same in every store.
  std::unordered_map<std::u16string, std::u16string> values;  // folded "section\1key" -> value
};

class ini_store {
 public:
  explicit ini_store(std::string path) : path_(std::move(path)), counter_(sys::change_counter(path_)) {}
  const std::string& path() const { return path_; }

  // 0 and the value, or the status.
  uint32_t get(std::u16string_view section, std::u16string_view key, std::u16string& value) {
    thread_local std::u16string lookup;
    lookup.clear();
    sys::append_latin1_folded(lookup, section);
    lookup.push_back(u'\1');
    sys::append_latin1_folded(lookup, key);
    {
      // The usual read finds the parsed file current and only reads shared state, so threads that
      // read at the same time do not slow each other down.
      sys::read_mostly_lock::shared_guard reading(lock_);
      if (current_enough()) return answer(lookup, value);
    }
    std::lock_guard<sys::read_mostly_lock> writing(lock_);
    refresh();
    return answer(lookup, value);
  }

 private:
  uint32_t answer(const std::u16string& lookup, std::u16string& value) const {
    // A damaged or oversized file is its own answer: "not found" would send a caller to write a
    // value that then fails for a reason it was never told.
    if (current_.status != 0) return current_.status == 13 || current_.status == 223 ? current_.status : 2;
    auto it = current_.values.find(lookup);
    if (it == current_.values.end()) return 2;
    value = it->second;
    return 0;
  }

  // Whether what refresh() would decide is already known to be "keep": loaded, nothing moved, and
  // the stamp not due. Reads only; the rest is refresh()'s, under the exclusive lock.
  bool current_enough() const {
    if (!loaded_ || g_forget_generation.load(std::memory_order_acquire) != seen_forget_) return false;
    if (counter_->load(std::memory_order_acquire) != seen_counter_) return false;
    return sys::monotonic_ns() - last_stamp_ns_ < kStampInterval;
  }

  void refresh() {
    uint64_t seen = counter_->load(std::memory_order_acquire);
    uint64_t now = sys::monotonic_ns();
    const uint64_t forget = g_forget_generation.load(std::memory_order_acquire);
    if (forget != seen_forget_) {
      seen_forget_ = forget;
      loaded_ = false;
    }
    if (loaded_ && seen == seen_counter_) {
      if (now - last_stamp_ns_ < kStampInterval) return;
      last_stamp_ns_ = now;
      if (sys::stamp_of(path_) == stamp_) return;
    }
    last_stamp_ns_ = now;
    seen_counter_ = seen;
    stamp_ = sys::stamp_of(path_);
    reload();
  }
  void reload() {
    snapshot next;
    sys::ini::document doc;
    next.status = sys::ini::document::load(path_, doc);
    if (next.status == 0) {
      std::u16string k;
      for (const std::u16string& section : doc.sections()) {
        for (auto& [key, value] : doc.entries(section)) {
          k.clear();
          sys::append_latin1_folded(k, section);
          k.push_back(u'\1');
          sys::append_latin1_folded(k, key);
          next.values.emplace(k, value);  // the first of duplicates wins, as in the file facility
        }
      }
    }
    current_ = std::move(next);
    loaded_ = true;
  }

  std::string path_;
  std::atomic<uint64_t>* counter_;
  // Shared for reading current_ and the fields below; exclusive for refresh().
  sys::read_mostly_lock lock_;
  snapshot current_;
  bool loaded_ = false;
  uint64_t seen_counter_ = 0;
  uint64_t last_stamp_ns_ = 0;
  uint64_t seen_forget_ = 0;
  sys::file_stamp stamp_;
};

const char* settings_file_name() {
  // Brand 1 (product identifiers "norve-...") keeps the suite's historic file name.
  return std::strncmp(PELBASE_PRODUCT_ID, "norve-", 6) == 0 ? "norve5.ini" : "settings.ini";
}

bool plain_file_name(std::u16string_view root) {
  if (root.empty() || root == u"." || root == u"..") return false;
  for (char16_t c : root)
    if (c == u'/' || c == u'\\' || c == 0) return false;
  return true;
}

// --- the module ---

class property_module final : public ISettingsModule {
 public:
  uint32_t GetInterfaceVersion() const noexcept override { return kInterfaceVersion; }
  void ForgetCachedFiles() noexcept override { g_forget_generation.fetch_add(1, std::memory_order_acq_rel); }

  int32_t ReadInt(std::u16string_view path, int32_t default_value) noexcept override {
    std::u16string text;
    try {
      path_parts p;
      if (!parse(path, p) || p.key.empty()) return default_value;
      if (p.kind == store::registry) {
        sys::reg::value v;
        if (registry_read(p, v) != 0) return default_value;
        if (auto d = v.dword_value()) return static_cast<int32_t>(*d);
        if (auto q = v.qword_value()) return static_cast<int32_t>(*q);
        if (auto t = v.text()) return sys::ini::parse_int(*t, default_value);
        return default_value;
      }
      if (read_raw(p, text) != 0) return default_value;
    } catch (...) {
      // ReadInt answers a value in any case: one that cannot be read takes its default, as a missing one.
      sys::emit_current_exception(7, kCategory, "ReadInt");
      return default_value;
    }
    return sys::ini::parse_int(text, default_value);
  }

  uint32_t ReadText(std::u16string_view path, char16_t* buffer, uint32_t size) noexcept override {
    if (buffer == nullptr || size == 0) return 87;
    buffer[0] = 0;
    try {
      std::u16string text;
      uint32_t rc = ReadText(path, text, {});
      if (rc != 0) return rc;
      size_t n = std::min<size_t>(text.size(), size - 1);
      std::memcpy(buffer, text.data(), n * sizeof(char16_t));
      buffer[n] = 0;
      return n < text.size() ? 122 : 0;
    } catch (...) {
      sys::emit_current_exception(7, kCategory, "ReadText");
      return 8;
    }
  }

  uint32_t ReadText(std::u16string_view path, std::u16string& value, std::u16string_view default_value) override {
    path_parts p;
    uint32_t rc = 87;
    std::u16string text;
    if (parse(path, p) && !p.key.empty()) {
      if (p.kind == store::registry) {
        sys::reg::value v;
        rc = registry_read(p, v);
        if (rc == 0) {
          if (auto t = v.text()) text = std::move(*t);
          else if (auto d = v.dword_value()) text = sys::utf8_to_utf16(std::to_string(*d));
          else if (auto q = v.qword_value()) text = sys::utf8_to_utf16(std::to_string(*q));
          else rc = 13;
        }
      } else {
        rc = read_raw(p, text);
      }
    }
    value = rc == 0 ? std::move(text) : std::u16string(default_value);
    return rc;
  }

  uint32_t ReadU32(std::u16string_view path, uint32_t& value, uint32_t default_value) noexcept override {
    uint64_t v = 0;
    uint32_t rc = read_number(path, v, true);
    value = rc == 0 ? static_cast<uint32_t>(v) : default_value;
    return rc;
  }
  uint32_t ReadU64(std::u16string_view path, uint64_t& value, uint64_t default_value) noexcept override {
    uint64_t v = 0;
    uint32_t rc = read_number(path, v, false);
    value = rc == 0 ? v : default_value;
    return rc;
  }

  uint32_t WriteInt(std::u16string_view path, int32_t value) noexcept override {
    return write(path, sys::utf8_to_utf16(std::to_string(value)), sys::reg::value::dword(static_cast<uint32_t>(value)));
  }
  uint32_t WriteU32(std::u16string_view path, uint32_t value) noexcept override {
    return write(path, sys::utf8_to_utf16(std::to_string(value)), sys::reg::value::dword(value));
  }
  uint32_t WriteU64(std::u16string_view path, uint64_t value) noexcept override {
    return write(path, sys::utf8_to_utf16(std::to_string(value)), sys::reg::value::qword(value));
  }
  uint32_t WriteText(std::u16string_view path, std::u16string_view value) noexcept override {
    try {
      return write(path, std::u16string(value), sys::reg::value::sz(value));
    } catch (...) {
      sys::emit_current_exception(7, kCategory, "WriteText");
      return 8;
    }
  }

  uint32_t Remove(std::u16string_view path) noexcept override {
    try {
      path_parts p;
      if (!parse(path, p) || p.section.empty()) return 87;
      switch (p.kind) {
        case store::rescfg:
          return 5;
        case store::mem: {
          std::lock_guard<std::mutex> guard(mem_lock_);
          std::u16string prefix = mem_key(p.root, p.section, {});
          if (p.key.empty()) {
            for (auto it = mem_.lower_bound(prefix); it != mem_.end() && it->first.starts_with(prefix);) it = mem_.erase(it);
          } else {
            mem_.erase(mem_key(p.root, p.section, p.key));
          }
          return 0;
        }
        case store::registry: {
          sys::reg::hive h;
          std::u16string key;
          if (!registry_location(p, h, key)) return 87;
          uint32_t rc = p.key.empty() ? sys::reg::delete_tree(h, key) : sys::reg::delete_value(h, key, p.key);
          return rc == 2 ? 0 : rc;
        }
        default: {
          ini_store* s = file_store(p);
          if (!s) return 87;
          return p.key.empty() ? sys::ini::delete_section(s->path(), p.section) : sys::ini::delete_key(s->path(), p.section, p.key);
        }
      }
    } catch (...) {
      sys::emit_current_exception(7, kCategory, "Remove");
      return 8;
    }
  }

 private:
  // The INI store of an avcfg, avdef or rescfg path, or nullptr for a root that names none. The
  // folder texts of qmoCmnBS stay valid for the process; a new text (another cmnbInit) means other
  // folders, so stores are keyed by it.
  ini_store* file_store(const path_parts& p) {
    const char16_t* folder = p.kind == store::rescfg ? fsGetNorveProgramPath() : fsGetNorveDataPath();
    int slot;
    std::string file;
    if (p.kind == store::avcfg) {
      if (!sys::equals_latin1_nocase(p.root, u"settings")) return nullptr;
      slot = 0;
    } else if (p.kind == store::avdef) {
      if (sys::equals_latin1_nocase(p.root, u"servers")) slot = 1;
      else if (sys::equals_latin1_nocase(p.root, u"config")) slot = 2;
      else return nullptr;
    } else {
      if (!plain_file_name(p.root)) return nullptr;
      slot = 3;
    }
    if (slot < 3) {
      // Looked up without a lock: every read passes here, and a published entry never changes.
      std::atomic<const fixed_store*>& cached = fixed_[static_cast<size_t>(slot)];
      if (const fixed_store* e = cached.load(std::memory_order_acquire); e && e->folder == folder) return e->store.get();
      std::lock_guard<std::mutex> guard(stores_lock_);
      if (const fixed_store* e = cached.load(std::memory_order_relaxed); e && e->folder == folder) return e->store.get();
      const char* names[] = {settings_file_name(), "servers.ini", "config.ini"};
      auto entry = std::make_unique<fixed_store>();
      entry->folder = folder;
      entry->store = std::make_shared<ini_store>(sys::utf16_to_utf8(folder) + "/" + names[slot]);
      // Kept before it is published, so that a failed push_back leaves nothing dangling.
      const fixed_store* published = entry.get();
      retired_.push_back(std::move(entry));
      cached.store(published, std::memory_order_release);
      return published->store.get();
    }
    std::lock_guard<std::mutex> guard(stores_lock_);
    std::string path = sys::utf16_to_utf8(folder) + "/" + sys::utf16_to_utf8(p.root) + ".ini";
    auto& s = resources_[path];
    if (!s) s = std::make_shared<ini_store>(path);
    return s.get();
  }

  uint32_t read_raw(const path_parts& p, std::u16string& text) {
    if (p.kind == store::mem) {
      std::lock_guard<std::mutex> guard(mem_lock_);
      auto it = mem_.find(mem_key(p.root, p.section, p.key));
      if (it == mem_.end()) return 2;
      text = it->second;
      return 0;
    }
    ini_store* s = file_store(p);
    if (!s) return 87;
    return s->get(p.section, p.key, text);
  }

  uint32_t read_number(std::u16string_view path, uint64_t& out, bool narrow) noexcept {
    try {
      path_parts p;
      if (!parse(path, p) || p.key.empty()) return 87;
      std::u16string text;
      if (p.kind == store::registry) {
        sys::reg::value v;
        if (uint32_t rc = registry_read(p, v); rc != 0) return rc;
        if (auto d = v.dword_value()) {
          out = *d;
          return 0;
        }
        if (auto q = v.qword_value()) {
          if (narrow && *q > 0xFFFFFFFFull) return 13;
          out = *q;
          return 0;
        }
        auto t = v.text();
        if (!t) return 13;
        text = *t;
      } else if (uint32_t rc = read_raw(p, text); rc != 0) {
        return rc;
      }
      std::string s = sys::utf16_to_utf8(text);
      size_t b = s.find_first_not_of(" \t");
      size_t e = s.find_last_not_of(" \t");
      if (b == std::string::npos) return 13;
      s = s.substr(b, e - b + 1);
      bool negative = !s.empty() && s[0] == '-';
      int base = 10;
      size_t start = negative ? 1 : 0;
      if (s.size() > start + 2 && s[start] == '0' && (s[start + 1] == 'x' || s[start + 1] == 'X')) {
        base = 16;
        start += 2;
      }
      uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v, base);
      if (ec != std::errc() || ptr != s.data() + s.size()) return 13;
      if (negative) {
        // A value written from a signed integer reads back as its two's complement.
        if (v > (narrow ? 0x80000000ull : 0x8000000000000000ull)) return 13;
        v = narrow ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : 0ull - v;
      } else if (narrow && v > 0xFFFFFFFFull) {
        return 13;
      }
      out = v;
      return 0;
    } catch (...) {
      sys::emit_current_exception(7, kCategory, "Reading a number");
      return 8;
    }
  }

  uint32_t write(std::u16string_view path, const std::u16string& text, const sys::reg::value& reg_value) noexcept {
    try {
      path_parts p;
      if (!parse(path, p) || p.key.empty()) return 87;
      switch (p.kind) {
        case store::rescfg:
          return 5;
        case store::mem: {
          std::lock_guard<std::mutex> guard(mem_lock_);
          mem_[mem_key(p.root, p.section, p.key)] = text;
          return 0;
        }
        case store::registry: {
          sys::reg::hive h;
          std::u16string key;
          if (!registry_location(p, h, key)) return 87;
          return sys::reg::write_value(h, key, p.key, reg_value);
        }
        default: {
          ini_store* s = file_store(p);
          if (!s) return 87;
          return sys::ini::write_string(s->path(), p.section, p.key, text);
        }
      }
    } catch (...) {
      sys::emit_current_exception(7, kCategory, "Writing a value");
      return 8;
    }
  }

  static bool registry_location(const path_parts& p, sys::reg::hive& h, std::u16string& key) {
    if (sys::equals_latin1_nocase(p.root, u"LocalMachine")) h = sys::reg::hive::local_machine;
    else if (sys::equals_latin1_nocase(p.root, u"CurrentUser")) h = sys::reg::hive::current_user;
    else return false;
    key = sys::utf8_to_utf16(PELBASE_PRODUCT_REGKEY);
    key += u'\\';
    key += p.section;
    return true;
  }
  uint32_t registry_read(const path_parts& p, sys::reg::value& v) {
    sys::reg::hive h;
    std::u16string key;
    if (!registry_location(p, h, key)) return 87;
    return sys::reg::read_value(h, key, p.key, v);
  }

  static std::u16string mem_key(std::u16string_view root, std::u16string_view section, std::u16string_view key) {
    std::u16string k;
    sys::append_latin1_folded(k, root);
    k.push_back(u'\1');
    sys::append_latin1_folded(k, section);
    k.push_back(u'\1');
    sys::append_latin1_folded(k, key);
    return k;
  }

  struct fixed_store {
    const char16_t* folder = nullptr;
    std::shared_ptr<ini_store> store;
  };
  std::mutex stores_lock_;
  std::array<std::atomic<const fixed_store*>, 3> fixed_{};
  // Every entry ever published, the current ones included: stores of earlier folders stay alive, as
  // a reader may still be inside one.
  std::vector<std::unique_ptr<fixed_store>> retired_;
  std::map<std::string, std::shared_ptr<ini_store>> resources_;
  std::mutex mem_lock_;
  std::map<std::u16string, std::u16string> mem_;
};

}  // namespace

namespace detail {
std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject() {
  static auto lifetime = std::make_shared<mi::ModuleLifetime>();
  return lifetime;
}
std::shared_ptr<ISettingsModule> AcquireSettingsModule() { return std::make_shared<property_module>(); }
}  // namespace detail

}  // namespace qmo::settings
