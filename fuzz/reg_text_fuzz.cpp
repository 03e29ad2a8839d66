// Feeds arbitrary bytes through the .reg decoder and parser. Never touches a store.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sys/registry/reg_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmo::sys::reg;
  std::u16string text;
  if (decode_text(std::string_view(reinterpret_cast<const char*>(data), size), text) != 0) return 0;
  std::vector<text_operation> ops;
  size_t line = 0;
  uint32_t rc = parse_text(text, ops, &line);
  // A failure names a line of the text and leaves no operations; a success names none.
  if (rc != 0 && (!ops.empty() || line == 0)) __builtin_trap();
  if (rc == 0 && line != 0) __builtin_trap();
  for (const auto& op : ops)
    if (op.line == 0) __builtin_trap();
  return 0;
}
