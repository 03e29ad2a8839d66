// strDecode on arbitrary texts and capacities: the size protocol must hold and nothing may be
// written past the capacity.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pelbase/protect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t capacity = data[0];
  std::u16string text((size - 1) / 2, u'\0');
  memcpy(text.data(), data + 1, text.size() * 2);
  // The buffer is exactly the capacity, so ASan reports any write past it.
  std::vector<char16_t> out(capacity ? capacity : 1);
  uint32_t cap = capacity;
  const int32_t rc = strDecode(out.data(), text.c_str(), &cap);
  if (rc == 0 && (cap > capacity || out[cap - 1] != 0)) __builtin_trap();
  if (rc == 122 && cap <= capacity) __builtin_trap();
  if (rc == 0) {
    // What decodes also encodes back to a text that decodes to the same.
    std::u16string decoded(out.data());
    if (!decoded.empty()) {
      std::vector<char16_t> again(decoded.size() * 3 + 8);
      uint32_t c2 = static_cast<uint32_t>(again.size());
      if (strEncode(again.data(), decoded.c_str(), &c2) != 0) __builtin_trap();
      std::vector<char16_t> back(decoded.size() + 1);
      uint32_t c3 = static_cast<uint32_t>(back.size());
      if (strDecode(back.data(), again.data(), &c3) != 0 || decoded != back.data()) __builtin_trap();
    }
  }
  return 0;
}
