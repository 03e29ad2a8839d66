/*
 * Turns path templates into concrete paths in fixed stages: environment variables first, then the
 * two CSIDL known-folder placeholders, then the owner's name/value table, then product
 * placeholders resolved from the product identity and its registered folders. Each stage sees the
 * output of the one before, so a table value may itself hold a product placeholder. The lenient
 * and strict environment-only functions reuse the same scanner and skip the later stages.
 */
#include "base/placeholder_expansion.h"

#include <algorithm>
#include <optional>

#include "base/exceptions.h"
#include "base/product_folders.h"
#include "base/product_identity.h"
#include "base/text.h"
#include "sys/process/environment.h"
#include "sys/registry/known_folders.h"
#include "sys/files/machine_root.h"
#include "sys/core/win_codes.h"

namespace qmo::product {

using exceptions::error;

namespace {

// Checked only on the environment-expanded text; the known-folder, table and product substitutions
// after the check can make the final result longer.
constexpr size_t kExpandBuffer = 4096;
constexpr size_t kStrictBuffer = 32768;

// Removes every double quote wherever it stands, not only a surrounding pair.
std::u16string strip_quotes(std::u16string v) {
  v.erase(std::remove(v.begin(), v.end(), u'"'), v.end());
  return v;
}

// Scanning resumes after the inserted text, so a replacement containing the searched name, such as
// %A% by %A%x, is not rescanned and the loop ends; an empty name would match everywhere.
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
    const size_t close = text.find(u'%', i + 1);
    if (close == std::u16string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // Example: with only B set to x, "%A%B%" gives "%Ax": A is unknown, "%A" is copied and
    // scanning restarts at the second '%', which then opens B.
    const std::u16string_view name = text.substr(i + 1, close - i - 1);
    if (!name.empty()) {
      if (auto value = sys::environment_value(to_narrow(name))) {
        out += to_wide(*value);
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

// A failing folder query yields an empty string, so its placeholder disappears instead of reaching
// the final '%' check.
std::u16string known_folder_or_empty(int csidl) {
  std::string path;
  if (sys::known_folder(csidl, path) != 0) return {};
  return to_wide(path);
}

// A failed expected becomes "not registered", so expand keeps the placeholder rather than throwing
// the lookup's error.
std::optional<std::u16string> registered(expected<std::u16string> folder) {
  if (!folder) return std::nullopt;
  return *std::move(folder);
}

}  // namespace

void placeholder_expander::add(std::u16string name, std::u16string value) {
  if (name.empty()) return;
  // add(u"X", v) and add(u"%X%", v) register the same name; a name starting with '%' is kept as
  // given, even without a closing one.
  if (name.front() != u'%') name = u"%" + name + u"%";
  table_.emplace_back(std::move(name), strip_quotes(std::move(value)));
}

std::u16string placeholder_expander::expand(std::u16string_view text) const {
  if (text.empty()) return {};
  std::u16string out = expand_env(text);
  if (out.size() >= kExpandBuffer)
    throw error(static_cast<int32_t>(sys::win::kFilenameExcedRange), "unable to expand " + to_narrow(out));

  // Only placeholders that occur are looked up: a lookup reads the config store.
  auto has = [&out](std::u16string_view p) { return out.find(p) != std::u16string::npos; };
  if (has(u"%CSIDL_COMMON_APPDATA%"))
    replace_all(out, u"%CSIDL_COMMON_APPDATA%", known_folder_or_empty(sys::kCsidlCommonAppData));
  if (has(u"%CSIDL_LOCAL_APPDATA%"))
    replace_all(out, u"%CSIDL_LOCAL_APPDATA%", known_folder_or_empty(sys::kCsidlLocalAppData));

  // Applied in insertion order, so a later entry also sees text inserted by an earlier one; table
  // values are not environment-expanded.
  for (const auto& [name, value] : table_) replace_all(out, name, value);

  // A folder that is not registered leaves its placeholder, and the check below reports the text.
  struct product_placeholder {
    const char16_t* name;
    std::optional<std::u16string> (*lookup)();
  };
  static constexpr product_placeholder kProduct[] = {
      {u"%QmoCompanyDataDirectory%", [] { return std::optional(company_data_folder()); }},
      {u"%QmoCompanyRegistrySubkey%", [] { return std::optional(company_registry_subkey()); }},
      {u"%QmoDataDirectory%", [] { return registered(find_data_folder(own_identity().product_id)); }},
      {u"%QmoPersistentRegistrySubkey%", [] { return std::optional(persistent_storage_key()); }},
      {u"%QmoProgramDirectoryRoot%", [] { return registered(find_program_folder(own_identity().product_id)); }},
      {u"%QmoProgramDirectoryNative%", [] { return registered(find_program_folder(own_product_id())); }},
      {u"%QmoPersistentDataPath%", [] { return std::optional(persistent_data_folder()); }},
  };
  for (const auto& p : kProduct) {
    if (!has(p.name)) continue;
    if (auto value = p.lookup()) replace_all(out, p.name, *value);
  }
  // A '%' left from an unknown variable, an unregistered folder or a literal percent sign in the
  // input fails the whole expansion.
  if (has(u"%")) throw error("unable to expand " + to_narrow(out));
  return out;
}

std::u16string expand_placeholders(std::u16string_view text) { return placeholder_expander{}.expand(text); }

std::u16string expand_environment_lenient(std::u16string_view text) { return expand_env(text); }

std::u16string expand_environment(std::u16string_view text) {
  std::u16string out = expand_env(text);
  if (out.size() >= kStrictBuffer)
    throw error(static_cast<int32_t>(sys::win::kFilenameExcedRange),
                "Unable to expand environment variables for string '%ls'!", text);
  if (out.find(u'%') != std::u16string::npos)
    throw error(static_cast<int32_t>(sys::win::kEnvVarNotFound),
                "Unable to expand all environment variables for source '%ls'!", text);
  return out;
}

}  // namespace qmo::product
