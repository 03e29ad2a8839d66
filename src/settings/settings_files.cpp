/*
 * Copies or replaces settings files whole. copy_file_over reads the source up to
 * kMaxSettingsFileSize and passes the bytes to replace_settings_file, which writes them through
 * sys::replace_file. A path ending in ".ini" (in any case) is written under the INI facility's
 * file lock and then announced with note_change.
 */
#include "settings/settings_files.h"

#include "sys/text/case_fold.h"
#include "sys/files/file_io.h"
#include "sys/files/ini_file.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::settings {

namespace {
// A copy replaces what the folder lets it replace, as the settings files' own writers do.
constexpr auto kIfUnwritable = sys::unwritable_file::replace;

bool is_ini_file(const std::string& path) { return sys::ends_with_ascii_nocase(path, ".ini"); }
}  // namespace

uint32_t copy_file_over(const std::u16string& source, const std::u16string& destination) {
  std::string bytes;
  if (const uint32_t rc = sys::read_whole_file(sys::utf16_to_utf8(source), bytes, kMaxSettingsFileSize)) return rc;
  return replace_settings_file(destination, bytes);
}

uint32_t replace_settings_file(const std::u16string& destination, std::string_view content) {
  const std::string target = sys::utf16_to_utf8(destination);
  if (!is_ini_file(target)) return sys::replace_file(target, content, kIfUnwritable);
  sys::ini::detail::file_lock lock(target);
  // If the lock cannot be taken, the call ends before anything is written.
  if (const uint32_t rc = lock.status()) return rc;
  if (const uint32_t rc = sys::replace_file(target, content, kIfUnwritable)) return rc;
  // Runs only after a successful replace, so a failed write leaves cached readers as they were.
  sys::ini::detail::note_change(target);
  return sys::win::kSuccess;
}

std::u16string in_folder(std::u16string folder, std::u16string_view name) {
  // A slash is added only when missing: "a" and "a/" both give "a/name", and an empty folder gives
  // "/name".
  if (folder.empty() || folder.back() != u'/') folder.push_back(u'/');
  folder.append(name);
  return folder;
}

}  // namespace qmo::settings
