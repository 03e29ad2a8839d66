/*
 * Lists a folder with readdir and takes each entry's type and times from fstatat on the open
 * folder without following links; errno tells a readdir failure from the end of the list.
 */
#include "sys/folder_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "sys/errors.h"

namespace qmo::sys {

uint32_t list_folder(const std::string& path, std::vector<folder_entry>& out) {
  out.clear();
  DIR* dir = opendir(path.c_str());
  if (!dir) return last_win_error();
  const int dfd = dirfd(dir);
  // readdir returns null both at the end and on failure, so errno is cleared before each call to
  // tell them apart.
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    struct stat st{};
    if (fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    folder_entry e;
    e.name = d->d_name;
    e.is_folder = S_ISDIR(st.st_mode);
    e.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.push_back(std::move(e));
    // Cleared again because a failed fstatat leaves errno set.
    errno = 0;
  }
  const int err = errno;
  closedir(dir);
  return err ? win_error_from_errno(err) : 0;
}

}  // namespace qmo::sys
