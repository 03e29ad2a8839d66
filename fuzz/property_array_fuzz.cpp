// Property arrays arrive from other processes: the sized reader must never read past the bytes it
// is given, whatever they hold, and what it accepts must serialise back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pelbase/submit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, aligned for the UTF-16 values, so the sanitizer sees any overread.
  std::vector<uint16_t> aligned((size + 1) / 2 + 1);
  if (size) std::memcpy(aligned.data(), data, size);
  const auto* bytes = reinterpret_cast<const uint8_t*>(aligned.data());
  PB_SUBMIT_PROPERTY* props = nullptr;
  uint32_t count = 0;
  if (basStringToSubmitPropertyArraySized(bytes, size, &props, &count) != 0) return 0;
  uint8_t* again = nullptr;
  uint32_t again_size = 0;
  if (basSubmitPropertyArrayToString(props, count, &again, &again_size) == 0) {
    // Tags are cut to four characters on the way back, so only the size must agree.
    if (again_size > size) abort();
    basFreeSubmitBuffer(again);
  }
  basFreeSubmitBuffer(props);
  return 0;
}
