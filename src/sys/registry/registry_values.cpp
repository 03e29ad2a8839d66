/*
 * Builds and decodes the byte form of registry values. The factories write text as UTF-16LE with a
 * two-byte terminator and numbers as little-endian bytes. The accessors check the type tag, and
 * for numbers the exact size, then decode; on a mismatch they return nullopt. multi_sz joins sz
 * encodings and adds one more terminator, and texts() splits at each U+0000 and stops at an empty
 * text, which is why multi_sz_keeps rejects empty texts and texts holding U+0000.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/registry/registry_store.h"

namespace qmo::sys::reg {

value value::sz(std::u16string_view text, uint32_t type) {
  value v;
  v.type = type;
  // Two bytes per code unit plus two for the terminator; for example, "ab" becomes 61 00 62 00 00
  // 00, six bytes.
  v.data.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    v.data.push_back(static_cast<uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

value value::dword(uint32_t number) {
  value v;
  v.type = REG_DWORD;
  // Low byte first, so 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
  return v;
}

value value::qword(uint64_t number) {
  value v;
  v.type = REG_QWORD;
  for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
  return v;
}

value value::binary(const void* data, size_t size) {
  value v;
  v.type = REG_BINARY;
  // A zero size copies nothing, so data may be null then, and the value has empty data.
  if (size) v.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return v;
}

bool value::multi_sz_keeps(const std::vector<std::u16string>& texts) noexcept {
  for (const auto& t : texts)
    if (t.empty() || t.find(u'\0') != std::u16string::npos) return false;
  return true;
}

value value::multi_sz(const std::vector<std::u16string>& texts) {
  value v;
  v.type = REG_MULTI_SZ;
  for (const auto& t : texts) {
    value one = sz(t);
    v.data.insert(v.data.end(), one.data.begin(), one.data.end());
  }
  // The list's own terminator. {"a"} gives 61 00 00 00 00 00, and an empty list gives only 00 00,
  // which texts() reads as an empty list.
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

namespace {
// Code units of UTF-16LE data; an odd trailing byte is dropped, as a Windows reader would.
std::u16string units_of(const std::vector<uint8_t>& data) {
  std::u16string out;
  out.reserve(data.size() / 2);
  // The i + 1 bound stops before an unpaired last byte, so 5 bytes yield 2 units.
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return out;
}
}  // namespace

std::optional<std::u16string> value::text() const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::u16string s = units_of(data);
  // The text is cut at the first U+0000. Unterminated data keeps every unit, and an embedded
  // U+0000 ends the text early.
  if (auto nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
  return s;
}

std::optional<uint32_t> value::dword_value() const {
  if (type != REG_DWORD || data.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

std::optional<uint64_t> value::qword_value() const {
  if (type != REG_QWORD || data.size() != 8) return std::nullopt;
  uint64_t n = 0;
  // Shifts in from the most significant byte down, the reverse of qword's byte order.
  for (int i = 7; i >= 0; --i) n = n << 8 | data[static_cast<size_t>(i)];
  return n;
}

std::optional<std::vector<std::u16string>> value::texts() const {
  if (type != REG_MULTI_SZ) return std::nullopt;
  std::u16string s = units_of(data);
  std::vector<std::u16string> out;
  size_t start = 0;
  // For example, units a 0 b 0 0 give "a" and "b", and the loop then stops at the empty text.
  while (start < s.size()) {
    size_t end = s.find(u'\0', start);
    if (end == start) break;  // the list's final terminator
    // A last text without a terminator is still taken whole.
    if (end == std::u16string::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}


}  // namespace qmo::sys::reg
