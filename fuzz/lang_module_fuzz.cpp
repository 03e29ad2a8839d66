// A language module read as data: the ELF program headers and notes of the file, then the string
// table found in them, then lookups of every entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lang/string_table.h"
#include "sys/modules/module_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto check_table = [](std::string_view blob) {
    qmo::lang::string_table table;
    if (table.parse(blob) != 0) return;
    char16_t buf[8];
    std::u16string text;
    for (uint32_t id = 0; id < 64; ++id) {
      (void)table.find(id, text);
      (void)table.copy(id, buf, sizeof buf / sizeof buf[0]);
    }
  };
  (void)qmo::sys::for_each_file_note(bytes, [&](const qmo::sys::file_note& n) {
    if (n.owner == qmo::lang::string_table::kNoteOwner) check_table(n.desc);
    return true;
  });
  // The table reader on its own, for inputs that are no ELF image.
  check_table(bytes);
  return 0;
}
