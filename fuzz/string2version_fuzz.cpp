// basString2Version on any text: a success must print back as the same four numbers.
#include "format_fuzz_support.h"
#include "pelbase/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = format_fuzz::units(data, size);
  const std::u16string part = format_fuzz::take_part(text);
  uint32_t high = 1, low = 1;
  // A success prints back as the same numbers (0.0.0.0 prints as the text for a missing value).
  if (basString2Version(part.c_str(), &high, &low) && (high | low) != 0) {
    char16_t printed[64];
    if (basVersion2String(printed, 64, high, low) <= 0) __builtin_trap();
    uint32_t again_high = 0, again_low = 0;
    if (!basString2Version(printed, &again_high, &again_low) || again_high != high || again_low != low)
      __builtin_trap();
  }
  return 0;
}
