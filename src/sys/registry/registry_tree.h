// Internal: a consistent snapshot of one key's subtree, for copying and for the .reg text form.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/registry/registry_store.h"

namespace qmo::sys::reg::detail {

struct tree_key {
  std::u16string name;  // the key's own name as stored ("" for the subtree's top key)
  size_t parent = 0;    // index of the parent entry; the top key (index 0) points to itself
  std::vector<named_value> values;  // in case-insensitive name order
};

// Reads the key and everything below it in one read transaction. Entries come parents first; the
// subkeys of one key come in case-insensitive name order. mapped_key receives the key path after the
// view's redirection, with the caller's spelling and without empty levels. 2 when the key is missing.
[[nodiscard]] uint32_t read_tree(hive h, std::u16string_view key, view v, std::vector<tree_key>& keys,
                                 std::u16string& mapped_key);

}  // namespace qmo::sys::reg::detail
