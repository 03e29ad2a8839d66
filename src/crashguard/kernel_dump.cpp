/*
 * Writes the manual "kernel" dump the process watcher asks for, at most one per dump folder. Under
 * the dump lock it first looks for an existing "-kernel-manual." file, then applies the rate
 * limit, builds a name from the current file time, captures this thread's context and tries the
 * dumper program before the in-process writer.
 */
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "crashguard/engine.h"
#include "sys/files/folder_listing.h"

namespace qmo::crashguard::detail {

int32_t CrashGuardEngine::write_kernel_dump(std::string_view cause) {
  if (!installed_.load()) {
    log::write(log::error, "crashguard", "CrashHandler not installed.");
    return kNotInstalled;
  }
  std::lock_guard<std::mutex> guard(dump_lock_);
  // An empty dump folder falls back to the root folder.
  const std::string folder = folder_[0] ? folder_ : "/";
  std::vector<sys::folder_entry> entries;
  // A listing that fails skips the one-per-folder check, and the dump goes ahead.
  if (sys::list_folder(folder, entries) == 0)
    for (const auto& e : entries)
      if (e.name.find("-kernel-manual.") != std::string::npos) return kDumpWritten;
  if (!rate_allows(false)) return kDumpRefused;
  char digits[24];
  const uint64_t now = sys::now_file_time();
  // The halves of the file time are appended in decimal: a time of 0x0000000100000002 gives
  // "unp12x-kernel-manual.dmp".
  std::string path = folder + (folder.back() == '/' ? "" : "/") + "unp";
  sys::format_unsigned(digits, sizeof digits, now >> 32);
  path += digits;
  sys::format_unsigned(digits, sizeof digits, now & 0xffffffffu);
  path += digits;
  path += "x-kernel-manual.dmp";
  const std::u16string wide = to_wide(path);
  sys::capture_current_context(own_context_);
  const bool full = full_by_rule();
  int32_t rc = dump_external(&own_context_, wide.c_str(), cause, nullptr, full, true, false);
  // A refusal such as another dump in progress is returned as is, without trying in-process.
  if (rc == kDumpRefused) return rc;
  if (rc != 0) rc = dump_in_process(&own_context_, wide.c_str(), cause, full, true, false);
  if (rc == kDumpRefused) return rc;
  // Success gives the same result as an already existing kernel dump.
  return rc == 0 ? kDumpWritten : kInProcessFailed;
}

}  // namespace qmo::crashguard::detail
