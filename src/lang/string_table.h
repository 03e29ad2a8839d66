// The string table of a language module: reading and looking up, over bytes that stay owned by the
// module's mapping.
//
// Layout (little-endian), written by the build tool src/lang/gen/string_table_gen.cpp and carried
// in an ELF note of owner "PELSTR", type 0x50535452:
//   u32 magic "PSTB", u32 language id, u32 entry count,
//   entries sorted by strictly increasing id: u32 id, u32 offset, u32 length (UTF-16 units into the
//   text pool), then the text pool (UTF-16LE).
// parse() checks every entry against the bytes once, so lookups need no further checks.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::lang {

class string_table {
 public:
  static constexpr uint32_t kNoteType = 0x50535452;
  static constexpr std::string_view kNoteOwner = "PELSTR";

  // 0, or 13 when the bytes are no valid table (the table is left empty then).
  [[nodiscard]] uint32_t parse(std::string_view bytes) noexcept;

  // The text of `id` as a view of UTF-16LE bytes; false when absent.
  [[nodiscard]] bool find(uint32_t id, std::string_view& utf16le) const noexcept;
  // The text of `id`; false when absent (text untouched).
  [[nodiscard]] bool find(uint32_t id, std::u16string& text) const;
  // Copies the text of `id` into buffer[0..capacity) the way the system's string loader does: at most
  // capacity - 1 units and a terminator. The number of units copied, 0 when absent or when
  // capacity is 0 (nothing written then).
  size_t copy(uint32_t id, char16_t* buffer, size_t capacity) const noexcept;

  [[nodiscard]] uint16_t language() const noexcept { return language_; }
  [[nodiscard]] uint32_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

 private:
  const char* entries_ = nullptr;
  const char* pool_ = nullptr;
  uint32_t count_ = 0;
  uint16_t language_ = 0;
};

}  // namespace qmo::lang
