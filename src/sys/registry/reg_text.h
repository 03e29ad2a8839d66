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
// CRLF or LF line ends; and the older form with the header "REGEDIT4", whose text is Windows-1252. The whole file is applied in one transaction per hive: a file with any error
// changes nothing and reports 13 (invalid data) with the line number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/registry/registry_store.h"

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
  size_t line = 0;  // 1-based line of the text that asked for it
};
[[nodiscard]] uint32_t parse_text(std::u16string_view text, std::vector<text_operation>& operations,
                                  size_t* error_line = nullptr);

// The text of a .reg file's bytes: UTF-16LE after the byte-order mark FF FE, Windows-1252 when the
// bytes begin with "REGEDIT4", else UTF-8 (a UTF-8 byte-order mark is dropped). 13 for an odd UTF-16
// length or bytes that are not UTF-8.
[[nodiscard]] uint32_t decode_text(std::string_view bytes, std::u16string& text);

// The largest .reg file import_bytes takes (223 beyond it). An export of a whole store is a few
// megabytes; the bound keeps one import's transaction, which other writers wait for, well inside
// their time-out (applying runs at several megabytes a second).
inline constexpr size_t kMaxImportSize = 32u << 20;

// Decodes the bytes of a .reg file (UTF-16LE with BOM, or UTF-8) and applies them; all or nothing.
// 223 for more than kMaxImportSize bytes, before anything is decoded.
// Deleting a key or value that does not exist is not an error. A failure of the store itself
// (1015, 170, 5...) is returned as it is, with error_line at the operation that met it; nothing is
// applied then either. Operations on HKEY_CURRENT_USER and on the machine hives run in two
// transactions (one per database) committed one after the other.
[[nodiscard]] uint32_t import_bytes(std::string_view bytes, size_t* error_line = nullptr, view v = view::native);

}  // namespace qmo::sys::reg
