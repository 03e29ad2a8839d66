#include "net/network_repair.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/placeholder_expansion.h"
#include "base/settings_access.h"
#include "base/system_utils.h"
#include "sys/files/file_io.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::net_repair {

namespace {

namespace reg = sys::reg;

constexpr reg::hive kHive = reg::hive::local_machine;
// The expansion buffer of the Windows original holds 260 characters with the terminator.
constexpr size_t kMaxLibraryPath = 259;

struct view_names {
  std::u16string_view entries;
  std::u16string_view count;
};

view_names names_of(catalog_view view) {
  return view == catalog_view::bits32 ? view_names{u"Catalog_Entries", u"Num_Catalog_Entries"}
                                      : view_names{u"Catalog_Entries64", u"Num_Catalog_Entries64"};
}

std::u16string entry_name(uint32_t position) {
  char text[24];
  std::snprintf(text, sizeof text, "%012u", position);
  return sys::utf8_to_utf16(text);
}

// The name read as a number the way the C runtime reads one: its leading digits, 0 when there are
// none. A number beyond 32 bits never equals a position.
uint64_t name_number(std::u16string_view name) {
  uint64_t n = 0;
  for (char16_t c : name) {
    if (c < u'0' || c > u'9') break;
    n = n * 10 + static_cast<uint64_t>(c - u'0');
    if (n > UINT32_MAX) return UINT64_MAX;
  }
  return n;
}

std::u16string join(std::u16string_view a, std::u16string_view b) {
  std::u16string out(a);
  out += u'\\';
  out += b;
  return out;
}

// The message as a line of its own (the messages carry no line end), once per `said`.
void say(const char* message, std::vector<const char*>* said) {
  if (said) {
    if (std::find(said->begin(), said->end(), message) != said->end()) return;
    said->push_back(message);
  }
  std::fputs(message, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The library path of an entry, expanded; nullopt when the entry cannot be judged (it has no path,
// or the path holds an unknown variable or is too long), with the reason logged.
std::optional<std::string> library_of(std::u16string_view entry, std::u16string_view raw) {
  std::u16string expanded;
  try {
    expanded = product::expand_environment(raw);
  } catch (const exceptions::detail::base&) {
    log::write(log::warning, kCategory,
               "catalog entry " + sys::utf16_to_utf8(entry) + " kept: its library path cannot be expanded: " +
                   sys::utf16_to_utf8(raw));
    return std::nullopt;
  }
  if (expanded.size() > kMaxLibraryPath) {
    log::write(log::warning, kCategory,
               "catalog entry " + sys::utf16_to_utf8(entry) + " kept: its library path is too long");
    return std::nullopt;
  }
  return sys::utf16_to_utf8(expanded);
}

enum class verdict : uint8_t { present, missing, unknown };

// Any file system object counts, folders included, as the original opened with backup semantics.
// Only a name that is certainly not there is missing: a path that cannot be looked at may hold a
// library that works.
verdict test_library(const std::string& path) {
  uint32_t owner = 0;
  uint32_t mode = 0;
  const uint32_t rc = sys::path_owner_and_mode(path, owner, mode);
  if (rc == 0) return verdict::present;
  if (rc == sys::win::kFileNotFound || rc == sys::win::kPathNotFound) return verdict::missing;
  log::write(log::warning, kCategory, "catalog library " + path + " cannot be looked at (" + std::to_string(rc) + ")");
  return verdict::unknown;
}

// What the repair of one catalog does, worked out before anything is written.
struct plan {
  std::vector<catalog_change> steps;  // removals and renames in entry order, then the count
};

class catalog_repair {
 public:
  catalog_repair(catalog_view view, catalog_kind kind, std::u16string catalog_key)
      : view_(view), kind_(kind), catalog_key_(std::move(catalog_key)),
        entries_key_(join(catalog_key_, names_of(view).entries)) {}

  // Reads the catalog and decides. 0 or the code that stops the repair of this catalog.
  uint32_t make_plan(plan& out) {
    std::vector<std::u16string> names;
    // A catalog whose entries cannot be listed has nothing to repair, and its count is left alone.
    if (reg::enum_subkeys(kHive, entries_key_, names) != 0) return 0;
    std::vector<std::u16string> present = names;
    uint32_t counter = 1;
    for (const auto& name : names) {
      std::optional<std::string> library;
      if (const uint32_t rc = library_path(name, library); rc != 0) return rc;
      if (library && test_library(*library) == verdict::missing) {
        out.steps.push_back(change(catalog_change::action::remove, name, {}, *library));
        std::erase(present, name);
        continue;
      }
      if (name_number(name) != counter) {
        std::u16string target = entry_name(counter);
        // Only odd names (not 12 digits) can lead here; merging two entries would corrupt both.
        if (std::find(present.begin(), present.end(), target) != present.end()) {
          log::write(log::error, kCategory,
                     "catalog entry " + sys::utf16_to_utf8(name) + " cannot take the free position: " +
                         sys::utf16_to_utf8(target) + " is taken");
          return sys::win::kAlreadyExists;
        }
        std::erase(present, name);
        present.push_back(target);
        out.steps.push_back(change(catalog_change::action::rename, name, std::move(target), {}));
      }
      ++counter;
    }
    const uint32_t count = counter - 1;
    reg::value stored;
    const bool stored_matches = reg::read_value(kHive, catalog_key_, names_of(view_).count, stored) == 0 &&
                                stored.dword_value() == count;
    // The original compared with the number of entries listed only; a stored count that was wrong
    // before is corrected too.
    if (count != names.size() || !stored_matches) {
      catalog_change c = change(catalog_change::action::count, {}, {}, {});
      c.count = count;
      out.steps.push_back(std::move(c));
    }
    return 0;
  }

  // Carries the plan out; the caller's transaction makes it all or nothing. 0 or the store's code.
  uint32_t apply(const plan& p) {
    for (const auto& step : p.steps) {
      uint32_t rc = 0;
      switch (step.what) {
        case catalog_change::action::remove:
          rc = reg::delete_tree(kHive, join(entries_key_, step.entry));
          break;
        case catalog_change::action::rename:
          rc = reg::copy_tree(kHive, join(entries_key_, step.entry), kHive, join(entries_key_, step.new_name));
          if (rc == 0) rc = reg::delete_tree(kHive, join(entries_key_, step.entry));
          break;
        case catalog_change::action::count:
          rc = reg::write_value(kHive, catalog_key_, names_of(view_).count, reg::value::dword(step.count));
          break;
      }
      if (rc != 0) return rc;
    }
    return 0;
  }

 private:
  catalog_change change(catalog_change::action what, std::u16string entry, std::u16string new_name,
                        std::string library) const {
    catalog_change c;
    c.what = what;
    c.view = view_;
    c.catalog = kind_;
    c.entry = std::move(entry);
    c.new_name = std::move(new_name);
    c.library = std::move(library);
    return c;
  }

  // The entry's library path, or none when the entry names none that can be judged.
  uint32_t library_path(const std::u16string& name, std::optional<std::string>& out) const {
    const std::u16string key = join(entries_key_, name);
    reg::value v;
    if (kind_ == catalog_kind::name_space) {
      if (reg::read_value(kHive, key, u"LibraryPath", v) != 0) return 0;
      if (const auto text = v.text()) out = library_of(name, *text);
      return 0;
    }
    const uint32_t rc = reg::read_value(kHive, key, u"PackedCatalogItem", v);
    if (rc == sys::win::kFileNotFound) return 0;
    if (rc != 0) return rc;
    if (v.type != reg::REG_BINARY) return sys::win::kDatatypeMismatch;
    size_t end = 0;
    while (end < v.data.size() && v.data[end] != 0) ++end;
    // The bytes are the file name as this system stores it; the original widened them as 8-bit
    // text of the Windows code page, which here would name another file.
    const auto text =
        sys::utf8_to_utf16_strict(std::string_view(reinterpret_cast<const char*>(v.data.data()), end));
    if (!text) {
      log::write(log::warning, kCategory, "catalog entry " + sys::utf16_to_utf8(name) + " kept: its library path is no UTF-8 text");
      return 0;
    }
    out = library_of(name, *text);
    return 0;
  }

  catalog_view view_;
  catalog_kind kind_;
  std::u16string catalog_key_;
  std::u16string entries_key_;
};

// The name of the current catalog of a kind, from kParametersKey.
uint32_t current_catalog(std::u16string_view value_name, const char* message, std::u16string& out,
                         std::vector<const char*>* said) {
  reg::value v;
  uint32_t rc = reg::read_value(kHive, kParametersKey, value_name, v);
  if (rc == 0) {
    if (auto text = v.text())
      out = std::move(*text);
    else
      rc = sys::win::kDatatypeMismatch;
  }
  if (rc != 0) say(message, said);
  return rc;
}

}  // namespace

uint32_t repair_catalogs(catalog_view view, bool check, std::vector<catalog_change>& changes,
                         std::vector<const char*>* said) {
  // A machine that never had a catalog (every one here, but for one that carries the catalogs of a
  // Windows machine) has nothing to repair; the messages are for a catalog that lost its name.
  if (reg::key_exists(kHive, kParametersKey) == sys::win::kFileNotFound) return 0;
  std::u16string protocol, name_space;
  if (const uint32_t rc = current_catalog(u"Current_Protocol_Catalog", kNoProtocolCatalog, protocol, said); rc != 0)
    return rc;
  if (const uint32_t rc = current_catalog(u"Current_NameSpace_Catalog", kNoNameSpaceCatalog, name_space, said); rc != 0)
    return rc;

  uint32_t result = 0;
  const std::pair<catalog_kind, std::u16string> catalogs[] = {
      {catalog_kind::name_space, join(kParametersKey, name_space)},
      {catalog_kind::protocol, join(kParametersKey, protocol)},
  };
  for (const auto& [kind, key] : catalogs) {
    catalog_repair repair(view, kind, key);
    plan p;
    uint32_t rc = 0;
    if (check) {
      rc = repair.make_plan(p);
    } else {
      // The plan is made under the write lock, so that it is still true when it is carried out.
      reg::transaction t(kHive);
      rc = t.status();
      if (rc == 0) rc = repair.make_plan(p);
      if (rc == 0 && !p.steps.empty()) rc = repair.apply(p);
      if (rc == 0) rc = t.commit();
    }
    if (rc != 0) {
      log::write(log::error, kCategory, "repair of catalog " + sys::utf16_to_utf8(key) + " failed (" + std::to_string(rc) + ")");
      result = rc;
      continue;
    }
    changes.insert(changes.end(), p.steps.begin(), p.steps.end());
  }
  return result;
}

std::u16string reset_command() {
  std::u16string line;
  (void)settings::read_text(settings::NorvePropertyPath(settings::predefined_store::config, u"NetworkRepair", u"ResetCommand"),
                            line);
  return line;
}

stack_repair fix_network_stack(bool reset, bool check) {
  stack_repair out;
  std::vector<const char*> said;
  out.result32 = repair_catalogs(catalog_view::bits32, check, out.changes, &said);
  out.result = repair_catalogs(catalog_view::bits64, check, out.changes, &said);
  if (!reset) return out;
  out.reset_command = reset_command();
  if (out.reset_command.empty() || check) return out;
  int status = 0;
  const uint32_t rc = base::execute_command_line(out.reset_command, true, &status);
  if (rc != 0) {
    log::write(log::error, kCategory,
               "the catalog reset command could not be started (" + std::to_string(rc) + "): " +
                   sys::utf16_to_utf8(out.reset_command));
    out.result = rc;
    return out;
  }
  out.reset_ran = true;
  out.reset_exit_status = status;
  // The original answered 0 for a command that ran, however it ended; a reset that failed is no
  // success to report.
  out.result = status == 0 ? 0 : sys::win::kFunctionFailed;
  if (status != 0)
    log::write(log::error, kCategory,
               "the catalog reset command ended with " + std::to_string(status) + ": " +
                   sys::utf16_to_utf8(out.reset_command));
  return out;
}

std::string describe(const stack_repair& repair, bool check) {
  std::string out;
  for (const auto& c : repair.changes) {
    out += c.view == catalog_view::bits32 ? "32-bit " : "64-bit ";
    out += c.catalog == catalog_kind::name_space ? "name-space catalog: " : "protocol catalog: ";
    switch (c.what) {
      case catalog_change::action::remove:
        out += (check ? "would remove " : "removed ") + sys::utf16_to_utf8(c.entry) + ", library missing: " + c.library;
        break;
      case catalog_change::action::rename:
        out += (check ? "would renumber " : "renumbered ") + sys::utf16_to_utf8(c.entry) + " as " +
               sys::utf16_to_utf8(c.new_name);
        break;
      case catalog_change::action::count:
        out += (check ? "would set the count to " : "count set to ") + std::to_string(c.count);
        break;
    }
    out += "\n";
  }
  // A pass that failed has not looked at everything: "nothing to repair" would not be known.
  if (repair.changes.empty() && repair.result == 0 && repair.result32 == 0) out += "Nothing to repair in the catalogs.\n";
  if (!repair.reset_command.empty()) {
    const std::string line = sys::utf16_to_utf8(repair.reset_command);
    if (check)
      out += "would run the reset command: " + line + "\n";
    else if (repair.reset_ran)
      out += "ran the reset command: " + line + " (exit code " + std::to_string(repair.reset_exit_status) + ")\n";
  }
  return out;
}

}  // namespace qmo::net_repair
