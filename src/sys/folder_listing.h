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
};
// The entries of a folder ("." and ".." left out), from lstat: links are reported as files.
// 0, or the code of the failure (2 / 3 when the folder is missing). An entry that disappears during
// the listing is left out.
[[nodiscard]] uint32_t list_folder(const std::string& path, std::vector<folder_entry>& out);

}  // namespace qmo::sys
