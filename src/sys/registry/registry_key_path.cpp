#include "sys/registry/registry_key_path.h"

#include "sys/text/case_fold.h"
#include "sys/registry/registry_hives.h"
#include "sys/core/win_codes.h"

namespace qmo::sys::reg::detail {

// Folded names are stored big-endian, so that SQLite's byte order on blobs is the code-unit order
// of the folded names; enumeration sorts and subtree ranges come straight from the index.
void append_folded(blob& out, std::u16string_view name) {
  for (char16_t c : name) {
    char16_t f = registry_fold(c);
    out.push_back(static_cast<char>(f >> 8));
    out.push_back(static_cast<char>(f & 0xFF));
  }
}

blob folded(std::u16string_view name) {
  blob b;
  b.reserve(name.size() * 2);
  append_folded(b, name);
  return b;
}

// Original spellings are stored as UTF-16LE blobs rather than text, so that any code unit sequence
// (a lone surrogate included) comes back unchanged.
blob le_bytes(std::u16string_view s) {
  blob b(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = static_cast<char>(s[i] & 0xFF);
    b[2 * i + 1] = static_cast<char>(s[i] >> 8);
  }
  return b;
}

std::u16string from_le(const void* p, int n) {
  std::u16string s;
  if (!p || n <= 0) return s;
  const auto* b = static_cast<const uint8_t*>(p);
  s.resize(static_cast<size_t>(n) / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

namespace {
constexpr std::u16string_view kWowNode = u"WOW6432Node";
}  // namespace

uint32_t resolve(hive h, std::u16string_view key, view v, key_path& out, bool need_names) {
  if (!valid_hive(h)) return win::kInvalidParameter;
  if (v != view::native && v != view::wow64_64 && v != view::wow64_32) return win::kInvalidParameter;
  out.h = h;
  out.names.clear();
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find(kSep, i);
    if (j == std::u16string_view::npos) j = key.size();
    if (j > i) {
      if (j - i > detail::kMaxKeyNameLength || out.names.size() == detail::kMaxKeyDepth) return win::kInvalidParameter;
      out.names.push_back(key.substr(i, j - i));
    }
    i = j + 1;
  }
  if (v == view::wow64_32) {
    auto& n = out.names;
    if (n.size() == detail::kMaxKeyDepth) return win::kInvalidParameter;  // no room for the redirection
    if (h == hive::local_machine && !n.empty() && equals_registry_nocase(n[0], u"SOFTWARE") &&
        (n.size() < 2 || !equals_registry_nocase(n[1], kWowNode)))
      n.insert(n.begin() + 1, kWowNode);
    else if (h == hive::classes_root && (n.empty() || !equals_registry_nocase(n[0], kWowNode)))
      n.insert(n.begin(), kWowNode);
  }
  out.fold.clear();
  for (auto name : out.names) {
    out.fold.push_back(0);
    out.fold.push_back('\\');
    append_folded(out.fold, name);
  }
  (void)need_names;
  return win::kSuccess;
}

// The upper end of a subtree range: the key's path followed by "]" (the code unit after "\").
blob subtree_end(const blob& fold) {
  blob b = fold;
  b.push_back(0);
  b.push_back(']');
  return b;
}
blob subtree_begin(const blob& fold) {
  blob b = fold;
  b.push_back(0);
  b.push_back('\\');
  return b;
}

}  // namespace qmo::sys::reg::detail
