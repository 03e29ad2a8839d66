// basCreatePath with any folder, name and capacity, also writing over the folder's own buffer.
#include "format_fuzz_support.h"
#include "pelbase/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks a capacity from 1 to 80: a byte of 85 gives 1 + 85 % 80 = 6.
  const size_t capacity = 1 + data[0] % 80;
  const bool in_place = data[1] & 1;
  std::u16string rest = format_fuzz::units(data + 2, size - 2);
  const std::u16string folder = format_fuzz::take_part(rest);
  const std::u16string name = format_fuzz::take_part(rest);
  // Sized to hold the folder and its terminator for the in-place case, and filled with '#' so that
  // any write past the capacity shows.
  std::vector<char16_t> out(std::max(capacity, folder.size() + 1), u'#');
  if (in_place) std::copy(folder.c_str(), folder.c_str() + folder.size() + 1, out.begin());
  // A copy of every unit past the capacity, compared after the call.
  const std::vector<char16_t> after(out.begin() + capacity, out.end());
  const uint32_t offset = basCreatePath(in_place ? out.data() : folder.c_str(), name.c_str(), out.data(),
                                        static_cast<uint32_t>(capacity));
  format_fuzz::expect_terminated(out.data(), capacity);
  // Nothing past the capacity is touched.
  if (!std::equal(after.begin(), after.end(), out.begin() + capacity)) __builtin_trap();
  if (offset > capacity) __builtin_trap();
  return 0;
}
