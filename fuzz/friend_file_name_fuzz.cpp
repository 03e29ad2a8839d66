// basCreateFriendFileName on any target (special "*" targets included) and capacity.
#include "format_fuzz_support.h"
#include "pelbase/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t capacity = 1 + data[0] % 300;
  std::u16string target;
  // Half the inputs get a special prefix, so that the parsers behind it are reached quickly.
  static const char16_t* const kPrefixes[] = {u"*MBR", u"*BOOT", u"*PROCESS:", u"", u"*"};
  target = kPrefixes[data[1] % 5];
  std::u16string rest = format_fuzz::units(data + 2, size - 2);
  target += format_fuzz::take_part(rest);
  std::vector<char16_t> out(capacity);
  const int32_t n = basCreateFriendFileName(nullptr, target.c_str(), out.data(), static_cast<uint32_t>(capacity));
  format_fuzz::expect_terminated(out.data(), capacity);
  if (n < 0 || static_cast<size_t>(n) >= capacity) __builtin_trap();
  return 0;
}
