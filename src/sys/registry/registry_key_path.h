// Internal: how key and value names are folded for comparison and stored, and how a key path is
// resolved against a hive and a view.
//
// A folded name is a byte string of big-endian folded code units, so that SQLite's blob order is
// the case-insensitive name order. A stored spelling is the name's UTF-16LE bytes. A key's folded
// path is "\" followed by the folded name for each level (the hive's root is ""), with the separator
// also stored as a big-endian code unit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/registry/registry_store.h"

namespace qmo::sys::reg::detail {

using blob = std::string;

inline constexpr char16_t kSep = u'\\';

// Longest key name of one level; longer names are a bad argument (87).
inline constexpr size_t kMaxKeyNameLength = 255;
// Deepest key below a hive's root, as the registry allows; deeper paths are a bad argument (87).
// It bounds what one path can cost: every operation on a key handles all its levels.
inline constexpr size_t kMaxKeyDepth = 512;

// Appends the folded form of name (the registry rule of sys/text/case_fold.h) to out.
void append_folded(blob& out, std::u16string_view name);
[[nodiscard]] blob folded(std::u16string_view name);

// A name's stored spelling, and back; any code unit sequence survives the round trip.
[[nodiscard]] blob le_bytes(std::u16string_view s);
[[nodiscard]] std::u16string from_le(const void* p, int n);

// A key path resolved against a hive and a view. Stored paths start with a separator ("\a\b"; the
// root is ""), so the subtree of any key, the root included, is the key itself plus the range
// [path + "\", path + "]").
struct key_path {
  hive h{};
  std::vector<std::u16string_view> names;  // after the view's redirection
  blob fold;
};

// Splits key into its levels (empty levels dropped), applies the view's redirection and folds the
// path. 87 for a hive or view that does not exist, a level longer than kMaxKeyNameLength or more
// than kMaxKeyDepth levels. The
// names in out point into key and into static storage: key must outlive out.
[[nodiscard]] uint32_t resolve(hive h, std::u16string_view key, view v, key_path& out, bool need_names = true);

// The range [subtree_begin, subtree_end) of folded paths holds every key below fold.
[[nodiscard]] blob subtree_begin(const blob& fold);
[[nodiscard]] blob subtree_end(const blob& fold);

}  // namespace qmo::sys::reg::detail
