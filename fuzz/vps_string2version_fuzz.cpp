// basVPSString2Version on any text: always true, never reads past the terminator.
#include "format_fuzz_support.h"
#include "pelbase/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = format_fuzz::units(data, size);
  const std::u16string part = format_fuzz::take_part(text);
  // An exactly sized copy, so that reading past the terminator is caught.
  std::vector<char16_t> exact(part.begin(), part.end());
  exact.push_back(0);
  uint32_t first = 0, second = 0;
  if (!basVPSString2Version(exact.data(), &first, &second)) __builtin_trap();
  return 0;
}
