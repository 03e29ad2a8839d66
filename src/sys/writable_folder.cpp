/*
 * Creates folder chains and probes paths through POSIX calls, turning failures into Windows codes.
 */
#include "sys/writable_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/errors.h"
#include "sys/win_codes.h"

namespace qmo::sys {

uint32_t create_folder_tree(const std::string& path) {
  if (path.empty()) return win::kPathNotFound;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : win::kDirectory;
  // Parents are made first, by recursing on the text before the last slash. A slash at index 0
  // leaves the root alone.
  const size_t slash = path.find_last_of('/', path.size() - 1);
  if (slash != std::string::npos && slash > 0) {
    if (uint32_t rc = create_folder_tree(path.substr(0, slash)); rc != 0) return rc;
  }
  // Another process may create the same level at the same moment: EEXIST with a folder is success.
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return last_win_error();
  // Checked again because EEXIST also comes when a file holds the name.
  if (stat(path.c_str(), &st) != 0) return last_win_error();
  return S_ISDIR(st.st_mode) ? 0 : win::kDirectory;
}

uint32_t check_folder_writable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR ? win::kDirectory : last_win_error();
  // Creating entries needs write and search permission, judged with effective IDs.
  const int rc = faccessat(fd, ".", W_OK | X_OK, AT_EACCESS);
  const uint32_t code = rc == 0 ? 0 : last_win_error();
  close(fd);
  return code;
}

bool path_taken(const std::string& path) noexcept {
  struct stat st {};
  // Any error other than ENOENT, such as EACCES, counts as taken.
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace qmo::sys
