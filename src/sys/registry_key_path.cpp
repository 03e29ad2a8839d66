#include "sys/registry_key_path.h"

#include <algorithm>

#include "sys/registry_hives.h"
#include "sys/win_codes.h"

namespace qmo::sys::reg::detail {

char16_t fold_char(char16_t c) noexcept {
  // Folding goes to lower case; both sides of every comparison are folded the same way, so the
  // direction does not matter, only that each upper/lower pair meets.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c < 0x100) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? static_cast<char16_t>(c + 32) : c;
  if (c <= 0x17F) {
    if (c == 0x178) return 0xFF;
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
      return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    return (c & 1) ? c : static_cast<char16_t>(c + 1);
  }
  if (c >= 0x386 && c <= 0x3AB) {
    if (c >= 0x391 && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 37);
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 63);
    return c;
  }
  if (c == 0x3C2) return 0x3C3;  // final sigma upper-cases to the same letter as sigma
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF))
    return (c & 1) ? c : static_cast<char16_t>(c + 1);
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
  if (c == 0x4C0) return 0x4CF;
  return c;
}

// Folded names are stored big-endian, so that SQLite's byte order on blobs is the code-unit order
// of the folded names; enumeration sorts and subtree ranges come straight from the index.
void append_folded(blob& out, std::u16string_view name) {
  for (char16_t c : name) {
    char16_t f = fold_char(c);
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

bool fold_equal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_char(a[i]) != fold_char(b[i])) return false;
  return true;
}

bool fold_less(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = fold_char(a[i]), y = fold_char(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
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
      if (j - i > detail::kMaxKeyNameLength) return win::kInvalidParameter;
      out.names.push_back(key.substr(i, j - i));
    }
    i = j + 1;
  }
  if (v == view::wow64_32) {
    auto& n = out.names;
    if (h == hive::local_machine && !n.empty() && fold_equal(n[0], u"SOFTWARE") &&
        (n.size() < 2 || !fold_equal(n[1], kWowNode)))
      n.insert(n.begin() + 1, kWowNode);
    else if (h == hive::classes_root && (n.empty() || !fold_equal(n[0], kWowNode)))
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
