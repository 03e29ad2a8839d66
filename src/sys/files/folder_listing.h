// The entries of a folder with the times the library's clean-up rules need.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qmo::sys {

struct folder_entry {
  std::string name;
  bool is_folder = false;    // a real folder, not a link to one
  int64_t modified_ns = 0;   // last change of the content, ns since 1970
  int64_t changed_ns = 0;    // last change of the content or the metadata, ns since 1970
  uint64_t size = 0;         // bytes (of the link itself for a link)
  bool is_link = false;      // a symbolic link
  bool is_regular = false;   // a regular file (not a link, FIFO, socket or device)
};
// The entries of a folder ("." and ".." left out), from lstat: links are reported as files.
// 0, or the code of the failure (2 / 3 when the folder is missing). An entry that disappears during
// the listing is left out.
[[nodiscard]] uint32_t list_folder(const std::string& path, std::vector<folder_entry>& out);

// The total size in bytes of the regular files below a folder, subfolders included; symbolic links
// are not followed, and folders deeper than 64 levels are not entered. Parts that cannot be read are
// left out. `files` (optional) receives how many files were counted. 0, or the code of listing
// the folder itself.
[[nodiscard]] uint32_t folder_size(const std::string& path, uint64_t& bytes, uint64_t* files = nullptr);

}  // namespace qmo::sys
