// basDoFitURL on any address and width: it never grows the address and always terminates it.
#include "format_fuzz_support.h"
#include "pelbase/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static: one fixed measure context serves every input of the run.
  static pb_measure_context* const measure = basCreateFixedMeasureContext(1);
  if (size < 2) return 0;
  // Width from 0 to 1023: bytes 0x10 and 0x03 give 16 + (3 << 8) = 784.
  const int32_t width = data[0] | ((data[1] & 0x3) << 8);
  std::u16string rest = format_fuzz::units(data + 2, size - 2);
  const std::u16string address = format_fuzz::take_part(rest);
  std::vector<char16_t> buffer(address.begin(), address.end());
  buffer.push_back(0);
  const int result = basDoFitURL(measure, buffer.data(), width);
  if (result != 0 && result != 1) __builtin_trap();
  if (std::u16string_view(buffer.data()).size() > address.size()) __builtin_trap();
  // An answer of 0 must leave the address exactly as it was.
  if (result == 0 && std::u16string_view(buffer.data()) != address) __builtin_trap();
  return 0;
}
