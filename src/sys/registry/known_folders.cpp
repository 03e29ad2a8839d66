/*
 * Finds a known folder by asking the platform mapping first and, only for three identifiers,
 * falling back to a value under the Shell Folders key of the config store and then to an
 * environment variable. finish is the single exit for those fallbacks: it rejects empty or
 * still-unexpanded text and text over kMaxPathChars, and writes path only on success.
 */
#include "sys/registry/known_folders.h"

#include <cstdlib>

#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::sys {

namespace {
constexpr char16_t kShellFolders[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

uint32_t finish(std::string value, std::string& path) {
  // Text still starting with '%' counts as an unexpanded variable, so it reports path-not-found
  // rather than returning a literal placeholder.
  if (value.empty() || value.front() == '%') return win::kPathNotFound;
  if (value.size() > kMaxPathChars) return win::kMoreData;
  path = std::move(value);
  return win::kSuccess;
}
}  // namespace

uint32_t known_folder_fallback(int csidl, std::string& path) {
  // Bits 8 to 15 are cleared only for choosing the case; the default branch still hands the
  // unmasked csidl to platform_known_folder.
  const int id = csidl & ~0xFF00;
  const char16_t* value_name = nullptr;
  const char* variable = nullptr;
  reg::hive h = reg::hive::current_user;
  switch (id) {
    case kCsidlCommonAppData:
      value_name = u"Common AppData";
      h = reg::hive::local_machine;
      break;
    case kCsidlAppData:
      value_name = u"AppData";
      variable = "APPDATA";
      break;
    case kCsidlLocalAppData:
      value_name = u"Local AppData";
      variable = "LOCALAPPDATA";
      break;
    default:
      // The Windows, system and program-files folders come from the platform mapping only.
      return platform_known_folder(csidl, path);
  }
  reg::value v;
  // A store value takes precedence over the environment; a value with no text form falls through
  // to the variable.
  if (reg::read_value(h, kShellFolders, value_name, v) == 0) {
    if (auto text = v.text()) return finish(utf16_to_utf8(*text), path);
  }
  if (!variable) return win::kPathNotFound;
  const char* expanded = getenv(variable);
  // An unset variable becomes the literal "%APPDATA%" or "%LOCALAPPDATA%", which finish then
  // rejects because it starts with '%'.
  return finish(expanded ? expanded : std::string("%") + variable + "%", path);
}

uint32_t known_folder(int csidl, std::string& path) {
  if (platform_known_folder(csidl, path) == win::kSuccess) return win::kSuccess;
  return known_folder_fallback(csidl, path);
}

}  // namespace qmo::sys
