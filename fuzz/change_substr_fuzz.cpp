// basChangeSubStr on any text, pattern, replacement and capacity: it ends, stays inside the
// capacity, terminates, and leaves no occurrence behind when it reports success.
#include <cstring>

#include "format_fuzz_support.h"
#include "pelbase/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t capacity = 1 + data[0] % 64;
  std::u16string rest = format_fuzz::units(data + 1, size - 1);
  const std::u16string text = format_fuzz::take_part(rest);
  const std::u16string pattern = format_fuzz::take_part(rest);
  const std::u16string replacement = format_fuzz::take_part(rest);
  // The text may be longer than the capacity and unterminated: the function must cut it.
  std::vector<char16_t> buffer(capacity);
  for (size_t i = 0; i < capacity; ++i) buffer[i] = i < text.size() ? text[i] : 0;
  char16_t* left = basChangeSubStr(buffer.data(), static_cast<uint32_t>(capacity), pattern.c_str(), replacement.c_str());
  format_fuzz::expect_terminated(buffer.data(), capacity);
  const std::u16string result(buffer.data());
  if (left != nullptr) {
    if (left < buffer.data() || left >= buffer.data() + result.size()) __builtin_trap();
    if (std::u16string_view(left).substr(0, pattern.size()) != pattern) __builtin_trap();
  } else if (!pattern.empty() && pattern != replacement && result.find(pattern) != std::u16string::npos) {
    __builtin_trap();
  }
  return 0;
}
