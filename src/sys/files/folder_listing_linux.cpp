/*
 * Lists a folder's entries with metadata taken without following links, and adds up the sizes of
 * the regular files below a folder. list_folder opens the folder, stats each name relative to the
 * open folder's descriptor and fills folder_entry records. folder_size lists the top folder once
 * so that its failure is reported, then add_folder_size walks the tree and skips any subfolder
 * that cannot be listed.
 */
#include "sys/files/folder_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "sys/core/errors.h"

namespace qmo::sys {

uint32_t list_folder(const std::string& path, std::vector<folder_entry>& out) {
  out.clear();
  DIR* dir = opendir(path.c_str());
  if (!dir) return last_win_error();
  const int dfd = dirfd(dir);
  // readdir leaves errno unchanged at the end of the stream, so errno is cleared first; a non-zero
  // errno after the loop then means the read itself failed.
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder come back as a link, so is_folder stays false
    // and the walk below never enters it.
    if (fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    folder_entry e;
    e.name = d->d_name;
    e.is_folder = S_ISDIR(st.st_mode);
    // Seconds and nanoseconds are joined into one count, for example tv_sec 2 and tv_nsec 500 give
    // 2000000500.
    e.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    e.size = static_cast<uint64_t>(st.st_size);
    e.is_link = S_ISLNK(st.st_mode);
    e.is_regular = S_ISREG(st.st_mode);
    out.push_back(std::move(e));
    errno = 0;
  }
  const int err = errno;
  closedir(dir);
  return err ? win_error_from_errno(err) : 0;
}

namespace {
// Depth starts at 0 for the top folder and a subfolder is entered only while depth < 64, so files
// in folders at depth 64 are counted but their subfolders are not.
void add_folder_size(const std::string& path, int depth, uint64_t& bytes, uint64_t& files) {
  std::vector<folder_entry> entries;
  if (list_folder(path, entries) != 0) return;
  for (const auto& e : entries) {
    if (e.is_regular) {
      bytes += e.size;
      ++files;
    } else if (e.is_folder && depth < 64) {
      add_folder_size(path + "/" + e.name, depth + 1, bytes, files);
    }
  }
}
}  // namespace

uint32_t folder_size(const std::string& path, uint64_t& bytes, uint64_t* files) {
  bytes = 0;
  uint64_t count = 0;
  std::vector<folder_entry> top;
  // This listing only reports the top folder's error; add_folder_size lists the same folder again
  // to do the counting.
  if (const uint32_t rc = list_folder(path, top); rc != 0) return rc;
  add_folder_size(path, 0, bytes, count);
  if (files) *files = count;
  return 0;
}

}  // namespace qmo::sys
