#include "archive.h"

#include <string_view>

#include "sys/file_io.h"
#include "sys/win_codes.h"
#include "sys/zip.h"

namespace qmo::engldr {
namespace {

namespace win = qmo::sys::win;
namespace zip = qmo::sys::zip;

// Archives and restored files replace what the folder lets them replace; replaced ones keep their
// mode (the settings password file is private).
constexpr auto kIfUnwritable = qmo::sys::unwritable_file::replace;

// Reads a whole regular file of at most kMaxFormatSize bytes. A path that leads to no file is 2,
// whichever level of it is missing.
uint32_t read_regular_file(const std::string& path, std::string& out) {
  const uint32_t rc = qmo::sys::read_whole_file(path, out, zip::kMaxFormatSize);
  return rc == win::kPathNotFound ? win::kFileNotFound : rc;
}

// Restores one checked entry below the target folder. Folders are opened one level at a time
// without following links, and a file is written into the folder so opened, so that nothing can
// land outside the target.
uint32_t restore_entry(int target, const zip::entry& e) {
  const size_t slash = e.name.find_last_of('/');
  const std::string folders = e.folder ? e.name : slash == std::string::npos ? std::string() : e.name.substr(0, slash);
  qmo::sys::unique_fd dir;
  if (uint32_t rc = qmo::sys::open_folders_in(target, folders, 0755, dir); rc != 0) return rc;
  if (e.folder) return 0;
  qmo::sys::pending_file file;
  uint32_t rc = file.open_in(dir.get(), e.name.substr(slash + 1), kIfUnwritable);
  if (rc == 0) rc = file.write(e.content);
  if (rc == 0) rc = file.commit();
  return rc;
}

}  // namespace

bool regular_file_exists(const std::string& path) { return qmo::sys::is_regular_file(path); }

uint32_t pack_archive(const std::string& archive, const std::string& base_folder, const std::vector<std::string>& names) {
  qmo::sys::pending_file file;
  if (uint32_t rc = file.open(archive, kIfUnwritable); rc != 0) return rc;
  zip::writer out([&file](std::string_view bytes) { return file.write(bytes); });
  uint32_t rc = 0;
  std::string content;
  for (const std::string& name : names) {
    rc = read_regular_file(base_folder + "/" + name, content);
    if (rc == 0) rc = out.add(name, content);
    if (rc != 0) return rc;
  }
  content.clear();
  content.shrink_to_fit();
  if ((rc = out.finish()) != 0) return rc;
  return file.commit();
}

uint32_t unpack_archive(const std::string& archive, const std::string& target_folder) {
  std::string bytes;
  uint32_t rc = read_regular_file(archive, bytes);
  if (rc != 0) return rc == win::kFileTooLarge ? win::kFileCorrupt : rc;
  qmo::sys::unique_fd target;
  if ((rc = qmo::sys::open_folder(target_folder, target)) != 0) return rc;
  std::vector<zip::entry> entries;
  rc = zip::read_archive(bytes, entries);
  if (rc != 0) return rc;
  bytes.clear();
  bytes.shrink_to_fit();
  for (const zip::entry& e : entries) {
    rc = restore_entry(target.get(), e);
    if (rc != 0) return rc;
  }
  // Each file's folder is flushed with the file; the folders made below the target are not yet.
  (void)qmo::sys::sync_folder(target_folder);
  return 0;
}

}  // namespace qmo::engldr
