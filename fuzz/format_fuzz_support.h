// Shared pieces of the formatting fuzz targets: turning bytes into UTF-16 texts and checking
// that an output buffer is terminated within its capacity.
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace format_fuzz {

// Reads bytes as little-endian UTF-16 units (an odd last byte is dropped).
inline std::u16string units(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  return text;
}

// Splits at the first 0 unit: the part before it, and the rest after it.
inline std::u16string take_part(std::u16string& text) {
  const size_t zero = text.find(u'\0');
  std::u16string part = text.substr(0, zero);
  text = zero == std::u16string::npos ? std::u16string() : text.substr(zero + 1);
  return part;
}

inline void expect_terminated(const char16_t* buffer, size_t capacity) {
  for (size_t i = 0; i < capacity; ++i)
    if (buffer[i] == 0) return;
  __builtin_trap();
}

}  // namespace format_fuzz
