// The .reg text form of the config store ("Windows Registry Editor Version 5.00").
//
// Export writes one key and its whole subtree: a "[HIVE\key]" line per key, then its values as
// "name"=... lines: "text" for REG_SZ (with \\ and \" escaped), dword:0000002a, hex(b):... for
// REG_QWORD, hex(2):... for REG_EXPAND_SZ, hex(7):... for REG_MULTI_SZ, hex:... for REG_BINARY and
// hex(N):... for any other type; @ names the default value; long hex lists continue on the next
// line after ",\". Keys follow each other in case-insensitive order, parents first.
//
// Import reads that form: key lines, "[-HIVE\key]" to delete a key tree, "name"=- to delete a value,
// comments starting with ";", UTF-16LE text with a byte-order mark or UTF-8 (with or without one),
// CRLF or LF line ends. The whole file is applied in one transaction per hive: a file with any error
// changes nothing and reports 13 (invalid data) with the line number.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/registry_store.h"

namespace qmo::sys::reg {

// Writes the .reg text of a key's subtree (as UTF-16, without a byte-order mark). 2 when the key is
// missing.
[[nodiscard]] uint32_t export_text(hive h, std::u16string_view key, std::u16string& text,
                                   view v = view::native);

// Parses a .reg text into the list of operations it holds, without touching the store. 13 on a
// syntax error; error_line then holds the 1-based line number.
struct text_operation {
  enum kind_t { create_key, delete_key, set_value, delete_value } kind;
  hive h;
  std::u16string key;
  std::u16string name;
  value val;
};
[[nodiscard]] uint32_t parse_text(std::u16string_view text, std::vector<text_operation>& operations,
                                  size_t* error_line = nullptr);

// Decodes the bytes of a .reg file (UTF-16LE with BOM, or UTF-8) and applies them; all or nothing.
[[nodiscard]] uint32_t import_bytes(std::string_view bytes, size_t* error_line = nullptr, view v = view::native);

}  // namespace qmo::sys::reg
